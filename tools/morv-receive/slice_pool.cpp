#include "morv-receive/slice_pool.h"

#include <algorithm>
#include <utility>

namespace receive {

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
