#include "cmd/morv-tervala-ondrith/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "base/log.h"

namespace cmd {
namespace {

bool ignoredAtStart(int signal) {
  struct sigaction current{};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// "SIGINT", "SIGTERM".
const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal";
  }
}

}  // namespace

[[noreturn]] void endBySignal(int signal) {
  // Whatever the dummy output left in the C library's buffer goes out before the process ends.
  std::fflush(stdout);
  struct sigaction byDefault{};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(signal, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Sent to this thread, which does not block it now.
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of both signals ends the process
}

TerminationSignals::TerminationSignals(boost::asio::io_context& events, std::function<void(int)> first)
    : set_(events), first_(std::move(first)) {
  for (int signal : {SIGINT, SIGTERM}) {
    // The signal set's handler would replace the ignoring.
    if (!ignoredAtStart(signal)) set_.add(signal);
  }
  await();
}

void TerminationSignals::release() {
  boost::system::error_code ignored;
  set_.clear(ignored);
}

void TerminationSignals::await() {
  set_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;  // the event loop is going away
    if (taken_) {
      base::log("received {} again: ending at once", signalName(signal));
      endBySignal(signal);
    }
    taken_ = true;
    base::log("received {}: ending the running series, then the process", signalName(signal));
    await();
    first_(signal);
  });
}

}  // namespace cmd
