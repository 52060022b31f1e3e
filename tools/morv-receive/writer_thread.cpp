#include "morv-receive/writer_thread.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace receive {

WriterThread::WriterThread(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), thread_([this](std::stop_token stop) { run(stop); }) {}

WriterThread::~WriterThread() {
  thread_.request_stop();
  thread_.join();
}

void WriterThread::post(Job job) {
  std::unique_lock lock(mutex_);
  // The writer only ever shrinks the queue, so this wait ends.
  changed_.wait(lock, [&] { return jobs_.size() < capacity_; });
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

void WriterThread::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return jobs_.empty() && !running_; });
}

void WriterThread::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "morv-writer");  // told apart from the receiving thread in top and perf
  std::unique_lock lock(mutex_);
  for (;;) {
    // A stop is taken only once the queue is empty: queued jobs still hold a series' events.
    changed_.wait(lock, stop, [&] { return !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    changed_.notify_all();
    lock.unlock();
    job();
    job = nullptr;  // what it held goes before the caller can see it done
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

SlicePool::SlicePool(std::size_t count, std::size_t sliceEvents)
    : count_(std::max<std::size_t>(count, 1)), sliceEvents_(sliceEvents) {}

types::Columns SlicePool::take() {
  std::unique_lock lock(mutex_);
  if (free_.empty() && made_ < count_) {
    ++made_;
    lock.unlock();
    return types::Columns(sliceEvents_);
  }
  // Every buffer out is in a job of the writer thread, which gives it back when done.
  returned_.wait(lock, [&] { return !free_.empty(); });
  types::Columns c = std::move(free_.back());
  free_.pop_back();
  c.size = 0;
  return c;
}

void SlicePool::give(types::Columns columns) {
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(columns));
  returned_.notify_one();
}

}  // namespace receive
