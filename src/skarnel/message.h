#pragma once
// A stream message: two parts, meta and data, sent as the two frames of one ZeroMQ message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace skarnel {

// The bytes of one frame, never null (an empty part is an empty string). Shared, so the
// transport can hand a large part to libzmq without copying it and release it when libzmq is
// done; a buffer pool can put it back through the deleter.
using Frame = std::shared_ptr<const std::string>;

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
};

}  // namespace skarnel
