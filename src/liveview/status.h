#pragma once
// What the live view tells of the series under way, or of the last one: the figures of the
// progress line and of the summary, as the receiving thread last took them, and their JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pictures/axes.h"
#include "streamclient/series_checker.h"

namespace liveview {

enum class SeriesState { kWaiting, kRunning, kComplete, kIncomplete, kCutShort };
// "waiting" (no series yet), "running", "complete", "incomplete" (its end came, but something
// was wrong), "cut short" (it ended without its end).
std::string_view stateName(SeriesState state);

struct LiveStatus {
  SeriesState state = SeriesState::kWaiting;
  std::int64_t seriesID = 0;
  std::string filename;
  std::int64_t exposureNanoseconds = 0;
  std::int64_t batches = 0;
  std::int64_t events = 0;
  double seconds = 0;                    // the series' time when the figures were taken
  streamclient::Clock::time_point at{};  // when they were taken
  // The series' first problems, and how many it has in all; faults outside any series, the
  // latest ones.
  std::vector<std::string> problems;
  std::int64_t problemCount = 0;
  std::vector<std::string> strayProblems;
};

// Problems a status carries at most of each kind: a series with a fault in every batch has
// thousands, which the page does not need to be sent twice a second.
inline constexpr std::size_t kMaxLiveProblems = 20;

// The latest kMaxLiveProblems of `problems`.
std::vector<std::string> latestProblems(const std::vector<std::string>& problems);

// The status of `series`, under way for `seconds` (running) or ended (as its summary says).
LiveStatus liveStatus(const streamclient::SeriesSummary& series, bool running, double seconds,
                      streamclient::Clock::time_point at, const std::vector<std::string>& strayProblems);

// Where the hit image's bins lie in /hits.png, for a reader that wants to point at a pixel.
struct HitPlot {
  pictures::PlotRect rect;
  double xRange = 0, yRange = 0;  // the detector pixels across the plot, from 0
};

// {"series_id":3,"state":"running","batches":4,"events":400000,"events_per_second":99990,
//  "elapsed_seconds":4.0,...,"problems":[],...}. A running series' elapsed time counts on to
// `now`; its rate is the events over the time they took to come.
std::string statusJson(const LiveStatus& status, streamclient::Clock::time_point now,
                       const std::optional<HitPlot>& plot);

}  // namespace liveview
