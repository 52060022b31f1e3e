#pragma once
// SIGINT and SIGTERM during a series: the series ends as a stop request would end it (the rest of
// the events and the series-end reach the receiver, the pipe is closed, the measurement stopped),
// then the process ends as that signal ends it by default, so whoever sent it sees the same exit
// status as before. A second signal ends the process at once.
//
// The signals are taken by sigtimedwait on a thread of this object's own, never in a signal
// handler, so the stop may take locks. A signal ignored when the process started stays ignored.

#include <signal.h>

#include <functional>
#include <mutex>
#include <thread>

namespace cmd {

class TerminationSignals {
 public:
  // Blocks the two signals in the calling thread. Construct it before the process starts any
  // other thread: threads inherit the mask, and a thread that does not block them would take
  // them with the default action.
  TerminationSignals();
  // Stops watching and gives the calling thread its signal mask back, so a signal still pending
  // acts as it would have without this object.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // What the first signal runs before the process ends; empty: nothing. Setting it waits for a
  // stop that is running, so that what the old action uses may go away afterwards.
  void setStop(std::function<void()> stop);

 private:
  void watch(std::stop_token token);
  void stopThenEnd(int signal);

  sigset_t watched_{};
  sigset_t previousMask_{};
  std::mutex stopMutex_;
  std::function<void()> stop_;  // guarded by stopMutex_, held while it runs
  std::jthread stopper_;        // made and read by the watching thread; joined after it
  std::jthread watcher_;
};

// Ends the process by `signal` with its default action; the last thing a process does.
[[noreturn]] void endBySignal(int signal);

}  // namespace cmd
