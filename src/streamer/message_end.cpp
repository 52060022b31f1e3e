/*
 * Writes a series' account into the metadata of its end message once, at construction, and
 * supplies the shared empty data part.
 */
#include "streamer/message_end.h"

#include <memory>
#include <string>

#include "base/json_writer.h"
#include "types/stream_keys.h"

namespace streamer {

// The local static is made on the first call, even with several threads calling, and the reference
// stays good until the program exits.
const skarnel::Frame& emptyFrame() {
  static const skarnel::Frame empty;
  return empty;
}

MessageEnd::MessageEnd(SeriesAccount account) : account_(std::move(account)) {
  namespace keys = types::stream;
  // Everything below reads the member account_, because the parameter has been moved from.
  std::string meta;
  base::JsonWriter writer(meta);
  writer.beginObject().key(keys::kBatches).integer(account_.batches).key(keys::kEnded).string(account_.ended);
  // The key is left out when there is no error.
  if (!account_.error.empty()) writer.key(keys::kError).string(account_.error);
  writer.key(keys::kEvents)
      .integer(account_.events)
      .key(keys::kNotDelivered)
      .integer(account_.notDelivered)
      .key(keys::kSeriesID)
      .integer(account_.seriesID)
      .key(keys::kType)
      .string(keys::kSeriesEnd)
      .endObject();
  meta_ = skarnel::Frame(std::move(meta));
}

base::Result<skarnel::Frame> MessageEnd::SerializeMeta() const { return meta_; }

base::Result<skarnel::Frame> MessageEnd::SerializeData() const { return emptyFrame(); }

}  // namespace streamer
