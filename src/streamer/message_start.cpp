#include "streamer/message_start.h"

#include <memory>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "streamer/message_end.h"

namespace streamer {

MessageStart::MessageStart(std::int64_t seriesID, types::Configuration configuration)
    : SeriesID(seriesID), Configuration(std::move(configuration)) {
  std::string config;
  types::appendConfigurationJson(config, Configuration);
  std::string meta;
  base::JsonWriter(meta)
      .beginObject()
      .key("config")
      .raw(config)
      .key("series_id")
      .integer(SeriesID)
      .key("type")
      .string("series-start")
      .endObject();
  meta_ = skarnel::Frame(std::move(meta));
}

base::Result<skarnel::Frame> MessageStart::SerializeData() const { return emptyFrame(); }

}  // namespace streamer
