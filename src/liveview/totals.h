#pragma once
// What morv-receive has taken since it started, for the live port's /metrics: series by how they
// ended, the series' batches, events and bytes (the open series' so far too), the faults it named
// and the bytes its files hold. The receiving thread keeps them and publishes a copy to the feed
// with its figures (LiveFeed::publishTotals); /metrics renders the copy.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "streamclient/series_checker.h"

namespace liveview {

// How a series ended, as its summary's word says (streamclient::summaryWord), in the form of a
// metric's label: "complete", "stopped", "failed", "incomplete", "cut_short".
inline constexpr std::array<std::string_view, 5> kOutcomes = {"complete", "stopped", "failed", "incomplete",
                                                              "cut_short"};
// The index in kOutcomes of the series' word.
std::size_t outcomeOf(const streamclient::SeriesSummary& series);

struct ReceiveTotals {
  std::array<std::int64_t, kOutcomes.size()> series{};  // ended, by outcome
  std::optional<std::size_t> lastOutcome;               // of the series that ended last
  bool running = false;                                 // a series is open
  std::int64_t batches = 0;
  std::int64_t events = 0;
  std::int64_t streamBytes = 0;  // of the series' messages, both parts
  // Faults named on standard error: the series' problems (the open one's so far), those outside
  // any series, and products that could not be made.
  std::int64_t faults = 0;
  // Bytes in the files written: the series' HDF5 files, the images, -events-out.
  std::int64_t seriesFileBytes = 0;
  std::int64_t imageBytes = 0;
  std::int64_t eventsOutBytes = 0;

  // Counts a series that ended.
  void ended(const streamclient::SeriesSummary& series);
  // These totals with the open series' figures so far added.
  ReceiveTotals withOpen(const streamclient::SeriesSummary& open) const;
};

}  // namespace liveview
