#include "streamer/batch.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
  static const auto pool = std::make_shared<BufferPool>(3, std::size_t{1} << 30);
  return pool;
}

std::unique_ptr<std::string> BufferPool::Get() {
  {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return out_ < limit_; });
    ++out_;
    if (!idle_.empty()) {
      auto buffer = std::move(idle_.back());
      idle_.pop_back();
      buffer->clear();
      return buffer;
    }
  }
  auto buffer = std::make_unique<std::string>();
  buffer->reserve(reserve_);
  return buffer;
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

Batch::Batch(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) { begin(); }

Batch::~Batch() { pool_->Put(std::move(buffer_)); }

void Batch::grow(std::size_t size) {
  std::string& out = *buffer_;
  if (size <= out.size()) return;
  const bool moves = size > out.capacity();
  // The new room is written before it is read, so it is not zeroed first.
  out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  if (moves) adviseHugePages(out);
}

void Batch::begin() {
  buffer_ = pool_->Get();
  used_ = 0;
  count_ = 0;
  // A buffer that held the last batch is used as it is; a smaller one is made a quarter larger
  // than the last batch at once.
  const std::size_t last = pool_->LastBatchSize();
  const std::size_t capacity = buffer_->capacity();
  grow(std::max(kOpening.size() + kRoomPerEvent, capacity >= last ? capacity : last + last / 4));
  std::memcpy(buffer_->data(), kOpening.data(), kOpening.size());
  used_ = kOpening.size();
}

void Batch::Add(const types::Event& event) {
  if (buffer_->size() - used_ < kRoomPerEvent) grow(std::max(2 * buffer_->size(), used_ + kRoomPerEvent));
  char* at = buffer_->data() + used_;
  if (count_ != 0) *at++ = ',';
  used_ = static_cast<std::size_t>(types::writeEventJson(at, event) - buffer_->data());
  ++count_;
}

messageData Batch::Take(std::int64_t batchNumber) {
  // The room kept always holds the closing.
  std::memcpy(buffer_->data() + used_, kClosing.data(), kClosing.size());
  buffer_->resize(used_ + kClosing.size());
  pool_->NoteBatchSize(buffer_->size());
  messageData message(batchNumber, count_, BufferPool::Frame(pool_, std::move(buffer_)));
  begin();
  return message;
}

}  // namespace streamer
