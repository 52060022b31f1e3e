#pragma once
// The threads that run the application's operations for the control interface, away from the
// threads that do the network I/O: a Stop that waits seconds for its clean-up then holds up only
// its own request. A job goes to an idle thread, or to a new one while there are fewer than the
// limit; past that it waits in the queue. The queue needs no bound of its own: each connection
// has at most one request running, and connections are capped.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace httpserver {

class workers {
 public:
  // Starts one thread, so that a queued job always has a thread to run it. Threads are kept once
  // started: their number only rises to the most jobs that ever ran at once.
  static base::Result<std::unique_ptr<workers>> New(std::size_t maxThreads);

  // Waits for the jobs that are running and drops those still queued.
  ~workers();
  workers(const workers&) = delete;
  workers& operator=(const workers&) = delete;

  // Never blocks. A job must not throw.
  void post(std::function<void()> job);

 private:
  explicit workers(std::size_t maxThreads) : maxThreads_(maxThreads) {}
  void work(std::stop_token stop);

  const std::size_t maxThreads_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::list<std::jthread> threads_;  // only added to while the workers live; joined on destruction
};

}  // namespace httpserver
