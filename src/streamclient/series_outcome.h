#pragma once
// How a series ended, as its file records it. The service's series-end message carries its
// account of the series (what it sent, what it could not deliver, how the series ended); where
// it does, its word decides, checked against what arrived. A series-end without one (another
// sender) is judged from the framing (did the series-end come, after every batch?), the span the
// receiver measured from the series-start to the series-end, the exposure the series-start
// carried, and the millisecond counter of the last event (the detector's own clock: markers it
// sent before that event).
//
//   complete       the series-end came after every batch, all that the service sent arrived, and
//                  the series ran its course (without an account: lasted its exposure)
//   stopped_early  the same, but a stop request ended it (without an account: the series-end
//                  came before the exposure was over and the last event is early too)
//   failed         the service ended the series with an error, which the reason gives with the
//                  other faults
//   incomplete     the series-end came, but something is missing or wrong: a batch missing, a
//                  count that differs, events that could not be read, events the service could
//                  not deliver, an account that does not match what arrived
//   cut_short      no series-end: the receiver stopped, the sender went away, another series
//                  began, or the file itself failed

#include <cstdint>
#include <optional>
#include <string>

#include "streamclient/series_checker.h"

namespace streamclient {

struct SeriesOutcome {
  std::string state;
  std::string reason;
};

// Short of the exposure by more than this share of it (and at least kEarlyMargin seconds): the
// start and end messages are sent around the measurement, and their delivery and the detector's
// own end take some tens of milliseconds.
inline constexpr double kEarlyShare = 0.02;
inline constexpr double kEarlyMargin = 0.05;

SeriesOutcome seriesOutcome(const SeriesSummary& series, std::optional<std::uint64_t> lastMillisecond);

}  // namespace streamclient
