#include "streamer/message_end.h"

#include <memory>
#include <string>

namespace streamer {

const skarnel::Frame& emptyFrame() {
  static const skarnel::Frame empty;
  return empty;
}

base::Result<skarnel::Frame> MessageEnd::SerializeMeta() const {
  static const skarnel::Frame meta(std::string(R"({"type":"series-end"})"));
  return meta;
}

base::Result<skarnel::Frame> MessageEnd::SerializeData() const { return emptyFrame(); }

}  // namespace streamer
