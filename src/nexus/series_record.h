#pragma once
// What a series file records about its series: what the series-start told, and how the series
// ended (docs/file-format.md names where each goes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "nexus/compression.h"
#include "types/series_account.h"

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
  // The series-end's account of the series, where it carried one.
  std::optional<types::SeriesAccount> account{};
};

// The account as the file keeps it (`service_account`): the series-end's own keys in their order,
// {"batches":B,"ended":"completed","error":"","events":E,"not_delivered":K}; empty for none.
std::string accountText(const std::optional<types::SeriesAccount>& account);

}  // namespace nexus
