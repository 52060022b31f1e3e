#pragma once
// A stream message: two parts, meta and data, sent as the two frames of one ZeroMQ message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace skarnel {

// The bytes of one frame and their owner: whatever keeps the bytes alive. The owner is shared, so
// the transport can hand a large part to libzmq without copying it and let go of it when libzmq
// is done; the last reference to go frees the bytes, or gives a batch buffer back to its pool
// (the owner's deleter decides which). A default frame is empty and owns nothing.
class Frame {
 public:
  Frame() = default;
  // A frame owning `bytes`.
  explicit Frame(std::string bytes) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
  }
  // `size` bytes at `data`, valid for as long as `owner` lives.
  Frame(const char* data, std::size_t size, std::shared_ptr<const void> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

 private:
  const char* data_ = "";
  std::size_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

// How long a send may wait for its receiver: until the stop is requested or the deadline passes,
// whichever comes first. The default waits for as long as a receiver is connected.
struct SendLimit {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class Message {
 public:
  virtual ~Message() = default;
  // Each call gives the same bytes; nothing changes.
  virtual base::Result<Frame> SerializeData() const = 0;
  virtual base::Result<Frame> SerializeMeta() const = 0;
  // The detector events the message carries, for the count of what was not delivered.
  virtual std::int64_t CarriedEvents() const { return 0; }
  // True for a batch of events (even an empty one), which the series' account counts.
  virtual bool IsBatch() const { return false; }
};

}  // namespace skarnel
