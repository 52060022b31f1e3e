#pragma once
// The series-end message.

#include "skarnel/message.h"

namespace streamer {

class MessageEnd final : public skarnel::Message {
 public:
  // {"type":"series-end"}
  base::Result<skarnel::Frame> SerializeMeta() const override;
  // Always empty.
  base::Result<skarnel::Frame> SerializeData() const override;
};

// The empty data part of the series-start and series-end messages, made once.
const skarnel::Frame& emptyFrame();

}  // namespace streamer
