#pragma once
// SIGINT and SIGTERM: the first one ends the service in order (the running series ends as a stop
// request would end it, the rest of its events and its series-end reach the receiver, then every
// part of the service closes down), after which the process ends as that signal ends it by
// default, so whoever sent it sees the same exit status as before. A second signal ends the
// process at once.
//
// The signals are taken on the service's event loop (an asio::signal_set), never in a handler of
// this code's own, so what they start may take locks. A signal ignored when the process started
// stays ignored.

#include <functional>

// Asio's scheduler trips g++ 12's null-dereference analysis after inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#pragma GCC diagnostic pop

namespace cmd {

class TerminationSignals {
 public:
  // Takes the two signals on `events` from now on; `first` runs there, with the signal, at the
  // first of them.
  TerminationSignals(boost::asio::io_context& events, std::function<void(int)> first);
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Gives both signals their default action back.
  void release();

 private:
  void await();

  boost::asio::signal_set set_;
  std::function<void(int)> first_;
  bool taken_ = false;
};

// Ends the process by `signal` with its default action; the last thing a process does.
[[noreturn]] void endBySignal(int signal);

}  // namespace cmd
