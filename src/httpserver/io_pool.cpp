#include "httpserver/io_pool.h"

#include <exception>
#include <system_error>

#include "base/log.h"

namespace httpserver {

void ioPool::begin() {
  for (std::size_t i = 0; i < baseThreads_; ++i) start();
}

void ioPool::join() {
  // Every I/O thread is a worker, so any of them can leave after a burst; this thread only waits
  // for them. Threads started by handlers that were running at the stop come into the list late.
  while (true) {
    std::list<worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    if (workers.empty()) {
      if (!ioc_.stopped()) serve();  // no thread could be started: serve on this one
      break;
    }
    workers.clear();  // joins
  }
}

void ioPool::start() {
  std::lock_guard lock(mutex_);
  workers_.remove_if([](const worker& w) { return w.done.load(); });  // joins the finished
  try {
    worker& w = workers_.emplace_back();
    free_ += 1;
    w.thread = std::jthread([this, &w] {
      serveWhileNeeded();
      w.done = true;
    });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    free_ -= 1;
    // The threads there are go on serving; a blocked handler can then hold up others.
    base::log("http: cannot start an I/O thread: {}", e.what());
  }
}

// The handlers catch what they expect; anything else is logged and the thread goes on serving.
void ioPool::serve() {
  free_ += 1;
  while (true) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      base::log("http: I/O handler failed: {}", e.what());
    }
  }
}

void ioPool::serveWhileNeeded() {
  while (!ioc_.stopped()) {
    try {
      if (ioc_.run_one() == 0) return;
    } catch (const std::exception& e) {
      base::log("http: I/O handler failed: {}", e.what());
    }
    if (retire()) return;
  }
}

bool ioPool::retire() {
  auto n = free_.load();
  while (n > static_cast<std::ptrdiff_t>(baseThreads_)) {
    if (free_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void ioPool::relieveBlocked() {
  // A handler counts itself out of the free threads before it counts itself begun, so a count
  // unchanged since the last call while no thread is free means that the threads have been in
  // the same handlers since then. One thread free is enough to keep every other connection moving.
  const bool noneFree = free_.load() < 1;
  const auto begun = handlersBegun_.load();
  const bool stuck = noneFree && begun == handlersBegunAtLastCheck_;
  handlersBegunAtLastCheck_ = begun;
  if (stuck && !ioc_.stopped()) start();
}

ioPool::busy::busy(ioPool& pool) : pool_(pool) {
  pool_.free_.fetch_sub(1);
  pool_.handlersBegun_.fetch_add(1);
}

ioPool::busy::~busy() { pool_.free_.fetch_add(1); }

}  // namespace httpserver
