/*
 * Writes the series number and configuration into the start message's metadata at construction;
 * the data part is the empty frame shared with the end message.
 */
#include "streamer/message_start.h"

#include <memory>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "streamer/message_end.h"
#include "types/stream_keys.h"

namespace streamer {

MessageStart::MessageStart(std::int64_t seriesID, types::Configuration configuration)
    : SeriesID(seriesID), Configuration(std::move(configuration)) {
  std::string config;
  // Reads the member, since the moved-from parameter has the same name but for its first letter.
  types::appendConfigurationJson(config, Configuration);
  std::string meta;
  // The configuration is already JSON, so it goes in raw; as a string it would be quoted and
  // escaped.
  base::JsonWriter(meta)
      .beginObject()
      .key(types::stream::kConfig)
      .raw(config)
      .key(types::stream::kSeriesID)
      .integer(SeriesID)
      .key(types::stream::kType)
      .string(types::stream::kSeriesStart)
      .endObject();
  meta_ = skarnel::Frame(std::move(meta));
}

base::Result<skarnel::Frame> MessageStart::SerializeData() const { return emptyFrame(); }

}  // namespace streamer
