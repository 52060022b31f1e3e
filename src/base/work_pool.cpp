/*
 * Hands out a run's indices through counters guarded by one mutex: the caller and the workers both
 * take an index in runOne, drop the lock for the task and count it done afterwards. One condition
 * variable wakes workers for new indices and the caller for the last completion.
 */
#include "base/work_pool.h"

#include <pthread.h>

#include <utility>

namespace base {

WorkPool::WorkPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

WorkPool::~WorkPool() {
  // All threads are asked to stop before the first join, so they wind down together.
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

bool WorkPool::runOne(std::unique_lock<std::mutex>& lock) {
  if (next_ >= count_) return false;
  const std::size_t i = next_++;
  const Task& task = *task_;
  lock.unlock();
  task(i);
  lock.lock();
  if (--pending_ == 0) changed_.notify_all();
  return true;
}

void WorkPool::run(std::size_t n, const Task& task) {
  std::unique_lock lock(mutex_);
  task_ = &task;
  count_ = n;
  next_ = 0;
  pending_ = n;
  changed_.notify_all();
  while (runOne(lock)) {
  }
  // The indices others took: they finish them without waiting for anything.
  changed_.wait(lock, [&] { return pending_ == 0; });
  task_ = nullptr;
  count_ = next_ = 0;
}

void WorkPool::work(std::stop_token stop) {
  pthread_setname_np(pthread_self(), name_.c_str());
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [&] { return next_ < count_; })) {
    runOne(lock);
  }
}

}  // namespace base
