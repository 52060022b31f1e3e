#pragma once
// The threads that run one io_context. Handlers run on them directly, which keeps a request to
// one thread and no wake-up of another; a handler that blocks (a Stop waiting seconds for its
// clean-up) then takes its thread out of the pool. A watcher outside the pool calls
// relieveBlocked now and then: where no thread of the pool has been free since the last call,
// the pool starts one more, so a blocked handler holds up the others for a tick at most. A thread
// beyond the base number leaves again once it finds more free threads than the base, so after a
// burst of blocking handlers the pool returns to its base; at most the base plus the handlers
// running at once (which the connection cap bounds) exist at any time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

// Asio's scheduler trips g++ 12's null-dereference analysis after inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#pragma GCC diagnostic pop

namespace httpserver {

class ioPool {
 public:
  // `threads` is the base number: started by begin, and kept while the pool is idle.
  ioPool(boost::asio::io_context& ioc, std::size_t threads) : ioc_(ioc), baseThreads_(threads) {}

  // Starts the base threads, which run the io_context until it stops.
  void begin();
  // Waits until the io_context has stopped and every thread of the pool has ended (a handler
  // still running is waited for). Where no thread could be started, serves on the calling one.
  void join();

  // Starts one more thread if every thread of the pool is in a handler that had already begun at
  // the previous call. Called from one thread outside the pool, now and then.
  void relieveBlocked();

  // Held by a handler for as long as it runs on an I/O thread.
  class busy {
   public:
    explicit busy(ioPool& pool);
    ~busy();
    busy(const busy&) = delete;
    busy& operator=(const busy&) = delete;

   private:
    ioPool& pool_;
  };

 private:
  struct worker {
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  void start();
  // Runs handlers on the thread of join until the io_context stops, where no worker could start.
  void serve();
  // Runs handlers until the io_context stops or the pool has more free threads than its base.
  void serveWhileNeeded();
  // Takes this thread out of the free count if the pool has more free threads than its base.
  bool retire();

  boost::asio::io_context& ioc_;
  const std::size_t baseThreads_;
  std::atomic<std::ptrdiff_t> free_{0};  // threads in the io_context that are not in a handler
  std::atomic<std::uint64_t> handlersBegun_{0};
  std::uint64_t handlersBegunAtLastCheck_ = 0;  // relieveBlocked's own
  std::mutex mutex_;                            // guards workers_
  std::list<worker> workers_;                   // finished ones are joined and dropped by start
};

}  // namespace httpserver
