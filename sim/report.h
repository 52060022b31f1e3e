#pragma once
// One line per measurement, appended to the report file as JSON, so that tests can prove that
// every word the device made reached the receiver.

#include <cstdint>
#include <string>

#include "word_stream.h"

namespace sim {

struct MeasurementReport {
  std::uint64_t measurement = 0;  // counted from 1 per initialised device
  std::int64_t exposureMs = 0;    // as asked for
  std::int64_t measuredNs = 0;    // measurement time until the end (shorter when interrupted)
  bool interrupted = false;
  WordCounts made;                     // every word the measurement made
  std::uint64_t wordsRead = 0;         // handed to readers by the end
  std::uint64_t wordsDropped = 0;      // made while the pipe was closed
  std::uint64_t wordsDroppedFull = 0;  // made while the pipe was full (with pipe_full = drop)
  std::int64_t heldNs = 0;             // wall time the measurement stood still for a full pipe
  std::uint64_t backlogAtEnd = 0;      // still in the pipe at the end; stays readable
  std::uint64_t peakBacklog = 0;       // most words made but not yet read at any time

  std::string json() const;
};

// Appends the report's line to the file; false when it could not be written.
bool appendReport(const std::string& path, const MeasurementReport& report);

}  // namespace sim
