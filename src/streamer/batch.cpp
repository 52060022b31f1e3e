#include "streamer/batch.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace streamer {
namespace {

constexpr std::string_view kOpening = R"({"events":[)";
constexpr std::string_view kClosing = "]}";
// An event with its separating comma, and the closing after it.
constexpr std::size_t kRoomPerEvent = types::kMaxEventJsonSize + 1 + kClosing.size();
// Allocating address space is cheap; only the pages written cost.
constexpr std::size_t kInitialCapacity = 1 << 20;

}  // namespace

const std::shared_ptr<BufferPool>& BufferPool::Shared() {
  static const auto pool = std::make_shared<BufferPool>();
  return pool;
}

std::unique_ptr<std::string> BufferPool::Get() {
  {
    std::lock_guard guard(mutex_);
    if (!idle_.empty()) {
      auto buffer = std::move(idle_.back());
      idle_.pop_back();
      buffer->clear();
      return buffer;
    }
  }
  auto buffer = std::make_unique<std::string>();
  buffer->reserve(kInitialCapacity);
  return buffer;
}

skarnel::Frame BufferPool::Frame(const std::shared_ptr<BufferPool>& pool, std::unique_ptr<std::string> buffer) {
  return std::shared_ptr<std::string>(buffer.release(),
                                      [pool](std::string* done) { pool->put(std::unique_ptr<std::string>(done)); });
}

std::size_t BufferPool::Idle() const {
  std::lock_guard guard(mutex_);
  return idle_.size();
}

void BufferPool::put(std::unique_ptr<std::string> buffer) {
  std::lock_guard guard(mutex_);
  // The most recently used buffer goes out next: its pages are the likeliest to be warm.
  if (idle_.size() < capacity_) idle_.push_back(std::move(buffer));
}

Batch::Batch(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) { begin(); }

void Batch::begin() {
  buffer_ = pool_->Get();
  buffer_->reserve(kOpening.size() + kRoomPerEvent);
  buffer_->append(kOpening);
  count_ = 0;
}

void Batch::Add(const types::Event& event) {
  std::string& out = *buffer_;
  const std::size_t used = out.size();
  if (out.capacity() - used < kRoomPerEvent) out.reserve(std::max(2 * out.capacity(), used + kRoomPerEvent));
  const bool first = count_ == 0;
  // Writes past the end without zeroing the room first; only what is written counts.
  out.resize_and_overwrite(used + kRoomPerEvent, [used, first, &event](char* data, std::size_t) {
    char* at = data + used;
    if (!first) *at++ = ',';
    return static_cast<std::size_t>(types::writeEventJson(at, event) - data);
  });
  ++count_;
}

messageData Batch::Take(std::int64_t batchNumber) {
  buffer_->append(kClosing);  // within the room kept, so never a reallocation
  messageData message(batchNumber, count_, BufferPool::Frame(pool_, std::move(buffer_)));
  begin();
  return message;
}

}  // namespace streamer
