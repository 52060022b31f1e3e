#pragma once
// What a series file records about its series: what the series-start told, and how the series
// ended (docs/file-format.md names where each goes).

#include <cstddef>
#include <cstdint>
#include <string>

#include "nexus/compression.h"

namespace nexus {

struct SeriesInfo {
  std::int64_t seriesID = 0;
  std::string filename;  // as the series-start message carried it
  std::int64_t exposureNanoseconds = 0;
  std::string startTime;  // when the series-start arrived: UTC, ISO 8601
  Compression compression = kDefaultCompression;
  std::string programVersion;
  // Threads that pack a chunk's fields beside the writer's own (how the file is written, not
  // recorded in it): 0 packs them one after the other on the writer's thread.
  std::size_t packHelpers = 3;
};

struct SeriesEnd {
  std::int64_t batches = 0;
  std::string endTime;  // UTC, ISO 8601
  bool complete = false;
  std::string state = "cut_short";  // the states of streamclient/series_outcome.h
  std::string reason;
  double seconds = 0;  // measured from the series-start to the series' end
};

}  // namespace nexus
