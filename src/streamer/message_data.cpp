/*
 * Builds both JSON parts of a batch message during construction, so serializing later only hands
 * out finished frames. The public constructor writes the events and passes the result to the
 * private one, which adds the metadata.
 */
#include "streamer/message_data.h"

#include <memory>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "types/stream_keys.h"

namespace streamer {
namespace {

skarnel::Frame batchMeta(std::int64_t batchNumber, std::int64_t eventCount) {
  std::string meta;
  base::JsonWriter(meta)
      .beginObject()
      .key(types::stream::kBatchNumber)
      .integer(batchNumber)
      .key(types::stream::kEventCount)
      .integer(eventCount)
      .key(types::stream::kType)
      .string(types::stream::kBatch)
      .endObject();
  // The writer was a temporary that ended with its statement, so nothing refers to the string when
  // it is moved.
  return skarnel::Frame(std::move(meta));
}

skarnel::Frame eventsJson(const std::vector<types::Event>& events) {
  std::string data = R"({"events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) {
    // A comma precedes each event but the first, so no events give {"events":[]}.
    if (i > 0) data.push_back(',');
    types::appendEventJson(data, events[i]);
  }
  data.append("]}");
  return skarnel::Frame(std::move(data));
}

}  // namespace

MessageData::MessageData(std::int64_t batchNumber, const std::vector<types::Event>& events)
    : MessageData(batchNumber, static_cast<std::int64_t>(events.size()), eventsJson(events)) {}

// The caller must pass an event count that matches the data, as nothing here compares them.
MessageData::MessageData(std::int64_t batchNumber, std::int64_t eventCount, skarnel::Frame data)
    : BatchNumber(batchNumber),
      EventCount(eventCount),
      meta_(batchMeta(batchNumber, eventCount)),
      data_(std::move(data)) {}

}  // namespace streamer
