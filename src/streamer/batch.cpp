#include "streamer/batch.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace streamer {
namespace {

constexpr std::string_view kOpening = R"({"events":[)";
constexpr std::string_view kClosing = "]}";

}  // namespace

Batch::Batch(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) {
  // A batch made with its pool has the first buffer ready; should that fail, Prepare tries again.
  if (auto buffer = pool_->TryGet(); buffer && *buffer) (void)begin(std::move(*buffer));
}

Batch::~Batch() {
  if (buffer_) pool_->Release(std::move(buffer_));
}

bool Batch::makeRoom(std::size_t size) {
  if (!pool_->Extend(*buffer_, used_, size)) {
    auto larger = pool_->Enlarge(buffer_, used_, size);
    if (!larger) return false;
    buffer_ = std::move(*larger);
  }
  ready_ = std::min({buffer_->resident, buffer_->room, used_ + pages::kChunk});
  return true;
}

base::Status Batch::begin(std::unique_ptr<BatchBuffer> buffer) {
  buffer_ = std::move(buffer);
  used_ = 0;
  ready_ = std::min(buffer_->resident, buffer_->room);
  count_ = 0;
  if (!makeRoom(kOpening.size() + kRoomPerEvent)) {
    pool_->Release(std::move(buffer_));
    ready_ = 0;
    return std::unexpected(batchShortage(BatchShortage::Kind::NoMemory));
  }
  std::memcpy(buffer_->memory.data(), kOpening.data(), kOpening.size());
  used_ = kOpening.size();
  return {};
}

base::Status Batch::Prepare(const skarnel::SendLimit& wait) {
  if (buffer_) return {};
  auto buffer = pool_->Get(wait);
  if (!buffer) return std::unexpected(buffer.error());
  if (!*buffer) return std::unexpected(batchShortage(BatchShortage::Kind::NoBufferInTime));
  return begin(std::move(*buffer));
}

base::Status Batch::addWithNewRoom(const types::Event& event) {
  static_assert(kRoomPerEvent == types::kMaxEventJsonSize + 1 + kClosing.size());
  if (!buffer_) {
    if (auto prepared = Prepare(); !prepared) return prepared;
  }
  if (ready_ - used_ < kRoomPerEvent && !makeRoom(used_ + kRoomPerEvent)) {
    return std::unexpected(batchShortage(BatchShortage::Kind::NoMemory));
  }
  write(event);
  return {};
}

std::int64_t Batch::Discard() {
  const std::int64_t dropped = count_;
  if (buffer_) used_ = kOpening.size();
  count_ = 0;
  return dropped;
}

std::int64_t Batch::Release() {
  const std::int64_t dropped = count_;
  // Also without a buffer (every one was out when the last batch went): the pool must hear that
  // the series is over, or it keeps the pages of the batches on their way for a batch to come.
  pool_->Release(std::move(buffer_));
  used_ = 0;
  ready_ = 0;
  count_ = 0;
  return dropped;
}

MessageData Batch::Take(std::int64_t batchNumber) {
  skarnel::Frame data;
  if (buffer_) {
    // The room kept always holds the closing.
    std::memcpy(buffer_->memory.data() + used_, kClosing.data(), kClosing.size());
    data = BufferPool::Send(pool_, std::move(buffer_), used_ + kClosing.size());
  } else {
    data = skarnel::Frame(std::string(kOpening) + std::string(kClosing));
  }
  MessageData message(batchNumber, count_, std::move(data));
  used_ = 0;
  ready_ = 0;
  count_ = 0;
  if (auto buffer = pool_->TryGet(); buffer && *buffer) (void)begin(std::move(*buffer));
  return message;
}

}  // namespace streamer
