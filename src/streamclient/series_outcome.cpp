#include "streamclient/series_outcome.h"

#include <fmt/format.h>

#include <algorithm>

#include "types/stream_keys.h"

namespace streamclient {

SeriesOutcome seriesOutcome(const SeriesSummary& s, std::optional<std::uint64_t> lastMillisecond) {
  const auto problems = fmt::format("{}", fmt::join(s.problems, "; "));
  if (s.cutShort) {
    return {"cut_short", s.problems.empty() ? "the receiver stopped before the series-end came" : problems};
  }
  // Where the series-end carries the service's account, the service's word says how it ended.
  if (s.account && !s.account->error.empty()) return {"failed", problems};
  if (!s.problems.empty()) return {"incomplete", problems};
  const double exposure = static_cast<double>(s.exposureNanoseconds) / 1e9;
  const double margin = std::max(kEarlyMargin, kEarlyShare * exposure);
  const auto lastEvent = lastMillisecond ? fmt::format(", the last event at millisecond {}", *lastMillisecond)
                                         : std::string(", no events");
  if (s.account && s.account->ended == types::stream::kStopped) {
    return {"stopped_early", fmt::format("the service stopped the series on request, {:.3f} s after the series-start, "
                                         "for a {:.3f} s exposure{}",
                                         s.seconds, exposure, lastEvent)};
  }
  const bool deviceRanOut = lastMillisecond && static_cast<double>(*lastMillisecond) / 1000 + margin >= exposure;
  if (!s.account && s.seconds + margin < exposure && !deviceRanOut) {
    return {"stopped_early",
            fmt::format("the series-end came {:.3f} s after the series-start, before the end of the {:.3f} s "
                        "exposure{}: the service ended the series early, on a stop request or a fault of the "
                        "detector (the stream does not tell which)",
                        s.seconds, exposure, lastEvent)};
  }
  return {"complete", fmt::format("the series-end came after every batch, {:.3f} s after the series-start, for a "
                                  "{:.3f} s exposure{}",
                                  s.seconds, exposure, lastEvent)};
}

}  // namespace streamclient
