/*
 * Runs posted jobs on one thread. Posters, drainers and that thread share one mutex and one
 * condition variable, so changes wake all of them and each checks its own condition again.
 */
#include "base/executor.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace base {

Executor::Executor(Options options) : options_(std::move(options)) {
  // Started in the body, when the other members the thread uses are already built.
  thread_ = std::thread([this] { run(); });
  threadId_ = thread_.get_id();
}

Executor::~Executor() { close(); }

bool Executor::tryPost(Job&& job) {
  {
    std::lock_guard lock(mutex_);
    // A capacity of 0 counts as 1; otherwise tryPost would refuse every job and post would wait
    // until the close.
    if (closed_ || queue_.size() >= std::max<std::size_t>(options_.capacity, 1)) return false;
    queue_.push_back(std::move(job));
  }
  changed_.notify_all();
  return true;
}

bool Executor::post(Job job) {
  {
    std::unique_lock lock(mutex_);
    // The thread only ever shrinks the queue, so this wait ends.
    changed_.wait(lock, [&] { return closed_ || queue_.size() < std::max<std::size_t>(options_.capacity, 1); });
    if (closed_) return false;
    queue_.push_back(std::move(job));
  }
  changed_.notify_all();
  return true;
}

bool Executor::postAlways(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(job));
  }
  changed_.notify_all();
  return true;
}

void Executor::drain() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, as the last job may still be running.
  changed_.wait(lock, [&] { return queue_.empty() && !running_; });
}

void Executor::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  // After a first close the thread is no longer joinable, so the destructor can call this again.
  if (thread_.joinable()) thread_.join();
}

void Executor::run() {
  if (!options_.threadName.empty()) pthread_setname_np(pthread_self(), options_.threadName.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed, and everything queued has run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so drain cannot find the queue empty and nothing running
    // while this job is still to come.
    running_ = true;
    changed_.notify_all();
    lock.unlock();
    runOne(job);
    job = nullptr;  // what it holds goes before the next one runs, or a drain returns
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

void Executor::runOne(Job& job) {
  if (!options_.onFault) return job();
  try {
    job();
  } catch (const std::exception& e) {
    options_.onFault(e);
  }
}

}  // namespace base
