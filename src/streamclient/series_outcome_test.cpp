#include "streamclient/series_outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace streamclient {
namespace {

TEST(SeriesOutcome, TellsHowTheSeriesEndedFromFramingSpanAndLastEvent) {
  struct Case {
    const char* what;
    double seconds;
    std::int64_t exposureMs;
    std::optional<std::uint64_t> lastMillisecond;
    bool cutShort;
    std::vector<std::string> problems;
    const char* state;
    const char* inReason;
  };
  const Case cases[] = {
      {"ran its exposure", 5.03, 5000, 4999, false, {}, "complete", "5.030 s after the series-start"},
      {"a stop after 1.65 s of 5", 1.65, 5000, 1649, false, {}, "stopped_early", "on a stop request or a fault"},
      {"stopped early, no events", 1.0, 5000, std::nullopt, false, {}, "stopped_early", "no events"},
      {"within the margin of its exposure", 4.95, 5000, 4940, false, {}, "complete", "for a 5.000 s exposure"},
      // The series-start was read late (the receiver was behind): the detector's clock says the
      // exposure ran out.
      {"start read late, last event at the end", 4.2, 5000, 4998, false, {}, "complete", "millisecond 4998"},
      {"exposure of 1 ms", 0.02, 1, 0, false, {}, "complete", ""},
      {"a batch missing", 5.0, 5000, 4999, false, {"batch 3 missing"}, "incomplete", "batch 3 missing"},
      {"the sender went away",
       2.0,
       5000,
       1999,
       true,
       {"cut short: the sender closed the connection before the series-end"},
       "cut_short",
       "sender closed"},
      {"the receiver stopped", 2.0, 5000, 1999, true, {}, "cut_short", "receiver stopped"},
  };
  for (const auto& c : cases) {
    SeriesSummary s;
    s.seconds = c.seconds;
    s.exposureNanoseconds = c.exposureMs * 1'000'000;
    s.cutShort = c.cutShort;
    s.problems = c.problems;
    const auto outcome = seriesOutcome(s, c.lastMillisecond);
    EXPECT_EQ(outcome.state, c.state) << c.what << ": " << outcome.reason;
    EXPECT_THAT(outcome.reason, testing::HasSubstr(c.inReason)) << c.what;
  }
}

}  // namespace
}  // namespace streamclient
