/*
 * Runs posted jobs on threads that share one queue under one mutex. Posting adds a thread when the
 * waiting ones cannot cover the queue, and the threads take jobs from the front, releasing the
 * lock while a job runs.
 */
#include "httpserver/workers.h"

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace httpserver {

base::Result<std::unique_ptr<workers>> workers::New(std::size_t maxThreads) {
  std::unique_ptr<workers> w(new workers(std::max<std::size_t>(maxThreads, 1)));
  try {
    std::lock_guard lock(w->mutex_);
    w->threads_.emplace_back([self = w.get()](std::stop_token stop) { self->work(stop); });
  } catch (const std::system_error& e) {
    return base::fail(fmt::format("cannot start a worker thread: {}", e.what()));
  }
  return w;
}

workers::~workers() {
  std::list<std::jthread> threads;
  {
    // The threads are moved out and joined without the lock, since work needs it to return from
    // its wait.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
    jobs_.clear();
  }
  for (auto& t : threads) t.request_stop();
  // Each jthread joins as it goes.
}

void workers::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // A notified thread counts as idle until it wakes, hence the comparison with the queue length:
  // with one idle thread, a second quick post sees 1 < 2 and may start another.
  if (idle_ >= jobs_.size() || threads_.size() >= maxThreads_) {
    wake_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  } catch (const std::system_error& e) {
    // The job waits for a thread that is there already.
    base::log("http: cannot start a worker thread: {}", e.what());
    wake_.notify_one();
  }
}

void workers::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    // Returns the predicate's result even after a stop request, so a thread ends once the queue is
    // empty; the destructor clears it first.
    const bool woken = wake_.wait(lock, stop, [&] { return !jobs_.empty(); });
    --idle_;
    if (!woken) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
  }
}

}  // namespace httpserver
