#pragma once
// The batch message: one batch of a series' events.

#include <cstdint>
#include <vector>

#include "skarnel/message.h"
#include "types/event.h"

namespace streamer {

class Batch;

class MessageData final : public skarnel::Message {
 public:
  // Writes the events' data part at once; for tests and simple uses. The acquisition loop builds
  // its batches with Batch, which never keeps the events themselves.
  MessageData(std::int64_t batchNumber, const std::vector<types::Event>& events);

  // {"batch_number":3,"event_count":250,"type":"events"}
  base::Result<skarnel::Frame> SerializeMeta() const override { return meta_; }
  // {"events":[{...},{...}]}, {"events":[]} for no events.
  base::Result<skarnel::Frame> SerializeData() const override { return data_; }
  std::int64_t CarriedEvents() const override { return EventCount; }
  bool IsBatch() const override { return true; }

  const std::int64_t BatchNumber;
  const std::int64_t EventCount;

 private:
  friend class Batch;
  // `data` is the finished data part of `eventCount` events.
  MessageData(std::int64_t batchNumber, std::int64_t eventCount, skarnel::Frame data);

  skarnel::Frame meta_;
  skarnel::Frame data_;
};

}  // namespace streamer
