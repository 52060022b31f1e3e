#include "httpserver/io_pool.h"

#include <exception>
#include <system_error>

#include "base/log.h"

namespace httpserver {

void ioPool::run() {
  free_ += 1;
  for (std::size_t i = 1; i < freeThreads_; ++i) start();
  serve();
  ioc_.stop();
  // Threads started by handlers that were running at the stop come into the list late.
  while (true) {
    std::list<std::jthread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    threads.clear();  // joins
  }
}

void ioPool::start() {
  std::lock_guard lock(mutex_);
  try {
    threads_.emplace_back([this] {
      serve();
    });
    free_ += 1;
  } catch (const std::system_error& e) {
    // The threads there are go on serving; a blocked handler can then hold up others.
    base::log("http: cannot start an I/O thread: {}", e.what());
  }
}

void ioPool::serve() {
  // The handlers catch what they expect; anything else is logged and the thread goes on serving.
  while (true) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      base::log("http: I/O handler failed: {}", e.what());
    }
  }
}

ioPool::busy::busy(ioPool& pool) : pool_(pool) {
  // One thread free is enough to keep every other connection moving.
  if (pool_.free_.fetch_sub(1) - 1 < 1 && !pool_.ioc_.stopped()) {
    pool_.start();
  }
}

ioPool::busy::~busy() { pool_.free_.fetch_add(1); }

}  // namespace httpserver
