#pragma once
// A series' account as its series-end message carries it, the same record at both ends of the
// stream: the service fills it in, the receivers read it back and hold it against what arrived.

#include <cstdint>
#include <string>

#include "types/stream_keys.h"

namespace types {

struct SeriesAccount {
  std::int64_t seriesID = 0;
  std::int64_t batches = 0;       // batch messages the output took
  std::int64_t events = 0;        // the events in them
  std::int64_t notDelivered = 0;  // events read from the device that did not reach the output
  // How the series ended: stream::kCompleted (the measurement ran its course), kStopped (a stop
  // request) or kFailed (a fault); what another sender says, as it says it.
  std::string ended = std::string(stream::kCompleted);
  std::string error{};  // the error the series ended with in the service's state; empty for none
};

}  // namespace types
