#pragma once
// The progress line morv-receive shows on a terminal while a series runs, and what it says of how
// far the stream is behind the detector. Plain functions of the figures, so that the line is the
// same with or without a terminal to show it on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "streamclient/series_checker.h"

namespace receive {

// From this lag on the line says how far behind the stream is. Batches come about once a second,
// so with a stream that keeps up the last event that arrived is up to about a second old.
inline constexpr double kShownLagSeconds = 2.0;

// Seconds the stream is behind the detector: the time since the series-start arrived (`elapsed`)
// less the detector's own time at the last event that arrived (`lastMillisecond`, its millisecond
// counter). Nothing before the series' first event. Never below zero: the detector's counter and
// this host's clock run apart a little, and the series-start is itself a little late.
std::optional<double> streamLag(double elapsed, std::optional<std::uint64_t> lastMillisecond);

// The millisecond counter of the last event of a part that holds whole events only (event_parts.h),
// read from its last object alone; nothing where that object has none (no event, not an event).
std::optional<std::uint64_t> lastMillisecondCounter(std::string_view part);

// "series 4: 12 batches, 1200000 events, 99601 events/s", and ", behind 2.3 s" where the stream is
// at least kShownLagSeconds behind. `elapsed`: seconds since the series-start arrived.
std::string progressLine(const streamclient::SeriesSummary& open, double elapsed,
                         std::optional<std::uint64_t> lastMillisecond);

}  // namespace receive
