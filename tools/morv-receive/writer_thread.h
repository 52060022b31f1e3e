#pragma once
// The thread that writes a series' products while the receiving thread reads the next part of
// the stream: jobs run one at a time, in the order they were posted. The queue is bounded, so a
// writer that falls behind holds the receiver back (and with it the sender) instead of growing.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "types/event_columns.h"

namespace receive {

class WriterThread {
 public:
  using Job = std::move_only_function<void()>;

  explicit WriterThread(std::size_t capacity);
  // Runs the jobs still queued, then joins.
  ~WriterThread();
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Queues `job`, waiting while `capacity` jobs are queued already.
  void post(Job job);
  // Waits until every job posted before has run. What the jobs changed is then visible to the
  // caller.
  void drain();

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Job> jobs_;  // at most capacity_
  std::size_t capacity_;
  bool running_ = false;  // a job taken from the queue has not finished yet
  std::jthread thread_;   // last: starts once the rest is set up, and joins before it goes
};

// Buffers of columns handed between the receiving thread and the writer thread: a fixed number,
// made when first needed, so memory stays at `count` slices whatever the rate.
class SlicePool {
 public:
  SlicePool(std::size_t count, std::size_t sliceEvents);
  // An empty buffer, waiting until one is given back when all are out.
  types::Columns take();
  void give(types::Columns columns);

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<types::Columns> free_;
  std::size_t made_ = 0;
  std::size_t count_;
  std::size_t sliceEvents_;
};

}  // namespace receive
