#pragma once
// The threads that run the server's io_context. Handlers run on them directly, which keeps a
// request to one thread wake-up; a handler that blocks (a Stop waiting seconds for its clean-up)
// would then take its thread out of the pool, so while handlers run, the pool makes sure that at
// least one thread stays free for everyone else's I/O, starting one more where needed. Threads are kept once started: their number only rises to the base plus the most
// handlers that ever ran at once, which the connection cap bounds.

#include <atomic>
#include <cstddef>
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
  // `threads` is the number it starts with.
  ioPool(boost::asio::io_context& ioc, std::size_t threads) : ioc_(ioc), freeThreads_(threads) {}

  // Runs the io_context on the calling thread and the pool's others until it stops, then joins
  // them all (a handler still running is waited for).
  void run();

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
  void start();
  void serve();

  boost::asio::io_context& ioc_;
  const std::size_t freeThreads_;
  std::atomic<std::ptrdiff_t> free_{0};  // threads in the io_context that are not in a handler
  std::mutex mutex_;                     // guards threads_
  std::list<std::jthread> threads_;
};

}  // namespace httpserver
