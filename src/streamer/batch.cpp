#include "streamer/batch.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace streamer {
namespace {

constexpr std::string_view kOpening = R"({"events":[)";
constexpr std::string_view kClosing = "]}";
// An event with its separating comma, and the closing after it.
constexpr std::size_t kRoomPerEvent = types::kMaxEventJsonSize + 1 + kClosing.size();
// Idle buffers kept for later batches; any beyond are freed.
constexpr std::size_t kMaxIdle = 4;

// Batch buffers run to tens of megabytes: with huge pages the kernel fills them in 2 MiB steps
// instead of 4 KiB ones. Only advice; where the kernel does not take it nothing changes.
void adviseHugePages(std::string& buffer) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
  const auto last = (begin + buffer.capacity()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

const std::shared_ptr<BufferPool>& BufferPool::Shared() {
  static const auto pool = std::make_shared<BufferPool>(3, std::size_t{1} << 20);
  return pool;
}

base::Result<std::unique_ptr<std::string>> BufferPool::Get(const skarnel::SendLimit& wait) {
  {
    std::unique_lock lock(mutex_);
    auto room = [&] { return out_ < limit_; };
    if (!room()) {
      if (wait.deadline == std::chrono::steady_clock::time_point::max()) {
        returned_.wait(lock, wait.stop, room);
      } else {
        returned_.wait_until(lock, wait.stop, wait.deadline, room);
      }
      if (!room()) return nullptr;
    }
    if (auto buffer = takeOut()) return buffer;
  }
  return fresh();
}

base::Result<std::unique_ptr<std::string>> BufferPool::TryGet() {
  {
    std::lock_guard lock(mutex_);
    if (out_ >= limit_) return nullptr;
    if (auto buffer = takeOut()) return buffer;
  }
  return fresh();
}

std::unique_ptr<std::string> BufferPool::takeOut() {
  ++out_;
  if (idle_.empty()) return nullptr;
  auto buffer = std::move(idle_.back());
  idle_.pop_back();
  buffer->clear();
  return buffer;
}

// With one buffer counted out already.
base::Result<std::unique_ptr<std::string>> BufferPool::fresh() {
  try {
    auto buffer = std::make_unique<std::string>();
    buffer->reserve(reserve_);
    return buffer;
  } catch (const std::bad_alloc&) {
    Put(nullptr);
    return base::fail("not enough memory for the batch");
  }
}

skarnel::Frame BufferPool::Frame(const std::shared_ptr<BufferPool>& pool, std::unique_ptr<std::string> buffer) {
  return std::shared_ptr<std::string>(buffer.release(),
                                      [pool](std::string* done) { pool->Put(std::unique_ptr<std::string>(done)); });
}

void BufferPool::NoteBatchSize(std::size_t size) {
  std::lock_guard guard(mutex_);
  lastBatchSize_ = size;
}

std::size_t BufferPool::LastBatchSize() const {
  std::lock_guard guard(mutex_);
  return lastBatchSize_;
}

std::size_t BufferPool::Idle() const {
  std::lock_guard guard(mutex_);
  return idle_.size();
}

void BufferPool::Put(std::unique_ptr<std::string> buffer) {
  std::lock_guard guard(mutex_);
  --out_;
  // The most recently used buffer goes out next: its pages are the likeliest to be warm.
  // Buffers beyond the limit (counting those still out) are freed rather than kept.
  if (buffer && idle_.size() + out_ < std::min(limit_, kMaxIdle)) idle_.push_back(std::move(buffer));
  returned_.notify_all();
}

Batch::Batch(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) {
  // A batch made with its pool has the first buffer ready; should that fail, Prepare tries again.
  if (auto buffer = pool_->TryGet(); buffer && *buffer) (void)begin(std::move(*buffer));
}

Batch::~Batch() {
  if (buffer_) pool_->Put(std::move(buffer_));
}

bool Batch::grow(std::size_t size) {
  std::string& out = *buffer_;
  if (size <= out.size()) return true;
  const bool moves = size > out.capacity();
  try {
    // The new room is written before it is read, so it is not zeroed first.
    out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  if (moves) adviseHugePages(out);
  return true;
}

base::Status Batch::begin(std::unique_ptr<std::string> buffer) {
  buffer_ = std::move(buffer);
  used_ = 0;
  count_ = 0;
  // A buffer that held the last batch is used as it is; a smaller one is made a quarter larger
  // than the last batch at once, or as large as memory allows.
  const std::size_t last = pool_->LastBatchSize();
  const std::size_t capacity = buffer_->capacity();
  const std::size_t least = kOpening.size() + kRoomPerEvent;
  if (!grow(std::max(least, capacity >= last ? capacity : last + last / 4)) && !grow(std::max(least, last)) &&
      !grow(least)) {
    pool_->Put(std::move(buffer_));
    return base::fail("not enough memory for the batch");
  }
  std::memcpy(buffer_->data(), kOpening.data(), kOpening.size());
  used_ = kOpening.size();
  return {};
}

base::Status Batch::Prepare(const skarnel::SendLimit& wait) {
  if (buffer_) return {};
  auto buffer = pool_->Get(wait);
  if (!buffer) return std::unexpected(buffer.error());
  if (!*buffer) return base::fail("no batch buffer came back in time");
  return begin(std::move(*buffer));
}

base::Status Batch::Add(const types::Event& event) {
  if (!buffer_) {
    if (auto prepared = Prepare(); !prepared) return prepared;
  }
  if (buffer_->size() - used_ < kRoomPerEvent) {
    // Doubling keeps the copies few; when that much cannot be had, a little more may still do.
    const std::size_t needed = used_ + kRoomPerEvent;
    if (!grow(std::max(2 * buffer_->size(), needed)) && !grow(needed + needed / 8) && !grow(needed)) {
      return base::fail("not enough memory for the batch");
    }
  }
  char* at = buffer_->data() + used_;
  if (count_ != 0) *at++ = ',';
  used_ = static_cast<std::size_t>(types::writeEventJson(at, event) - buffer_->data());
  ++count_;
  return {};
}

std::int64_t Batch::Discard() {
  const std::int64_t dropped = count_;
  if (buffer_) used_ = kOpening.size();
  count_ = 0;
  return dropped;
}

messageData Batch::Take(std::int64_t batchNumber) {
  skarnel::Frame data;
  if (buffer_) {
    // The room kept always holds the closing.
    std::memcpy(buffer_->data() + used_, kClosing.data(), kClosing.size());
    buffer_->resize(used_ + kClosing.size());
    pool_->NoteBatchSize(buffer_->size());
    data = BufferPool::Frame(pool_, std::move(buffer_));
  } else {
    data = std::make_shared<const std::string>(std::string(kOpening) + std::string(kClosing));
  }
  messageData message(batchNumber, count_, std::move(data));
  used_ = 0;
  count_ = 0;
  if (auto buffer = pool_->TryGet(); buffer && *buffer) (void)begin(std::move(*buffer));
  return message;
}

}  // namespace streamer
