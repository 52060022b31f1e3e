#include "cmd/morv-tervala-ondrith/termination.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/log.h"

namespace cmd {
namespace {

std::string_view signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal";
  }
}

bool ignoredAtStart(int signal) {
  struct sigaction current{};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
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
  // Sent to this thread, the only one that does not block it now.
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of both signals ends the process
}

TerminationSignals::TerminationSignals() {
  sigemptyset(&watched_);
  for (int signal : {SIGINT, SIGTERM}) {
    // A blocked signal is queued even when ignored, so an ignored one must not be watched.
    if (!ignoredAtStart(signal)) sigaddset(&watched_, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &watched_, &previousMask_);
  watcher_ = std::jthread([this](std::stop_token token) { watch(token); });
}

TerminationSignals::~TerminationSignals() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  if (stopper_.joinable()) stopper_.join();
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void TerminationSignals::setStop(std::function<void()> stop) {
  std::lock_guard lock(stopMutex_);
  stop_ = std::move(stop);
}

void TerminationSignals::watch(std::stop_token token) {
  // The wait comes back often enough for the owner to stop this thread; a signal that arrives
  // meanwhile stays pending until the next wait.
  const timespec tick{.tv_sec = 0, .tv_nsec = 100'000'000};
  bool first = true;
  while (!token.stop_requested()) {
    const int signal = ::sigtimedwait(&watched_, nullptr, &tick);
    if (signal < 0) continue;  // time-out or EINTR
    if (!first) {
      base::log("received {} again: ending at once", signalName(signal));
      endBySignal(signal);
    }
    first = false;
    base::log("received {}: ending the running series, then the process", signalName(signal));
    // The stop runs on a thread of its own, so that a second signal is still taken meanwhile.
    stopper_ = std::jthread([this, signal] { stopThenEnd(signal); });
  }
}

void TerminationSignals::stopThenEnd(int signal) {
  {
    std::lock_guard lock(stopMutex_);
    if (stop_) stop_();
  }
  endBySignal(signal);
}

}  // namespace cmd
