#pragma once
// Buffers of columns between the receiving thread and the writer: a fixed number, so memory stays
// the same whatever the rate.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "types/event_columns.h"

namespace receive {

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
