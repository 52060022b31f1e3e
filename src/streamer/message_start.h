#pragma once
// The series-start message: the series number and the settings the series runs with.

#include <cstdint>

#include "skarnel/message.h"
#include "types/state.h"

namespace streamer {

class MessageStart final : public skarnel::Message {
 public:
  MessageStart(std::int64_t seriesID, types::Configuration configuration);

  // {"config":{"ExposureTime":...,"Filename":...},"series_id":1,"type":"series-start"}
  base::Result<skarnel::Frame> SerializeMeta() const override { return meta_; }
  // Always empty.
  base::Result<skarnel::Frame> SerializeData() const override;

  const std::int64_t SeriesID;
  const types::Configuration Configuration;

 private:
  skarnel::Frame meta_;
};

}  // namespace streamer
