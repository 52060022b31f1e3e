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

// Where the series-end carries the service's account, its word says how the series ended.
TEST(SeriesOutcome, TheServicesAccountSaysHowTheSeriesEnded) {
  struct Case {
    const char* what;
    SeriesAccount account;
    std::vector<std::string> problems;  // as the checker found them
    const char* state;
    const char* inReason;
  };
  const Case cases[] = {
      {"completed early by the detector's clock",
       {0, 1, 2, 0, "completed", ""},
       {},
       "complete",
       "for a 5.000 s exposure"},
      {"stopped on request", {0, 1, 2, 0, "stopped", ""}, {}, "stopped_early", "stopped the series on request"},
      {"failed",
       {0, 1, 2, 0, "failed", "cannot read from device"},
       {"the series ended with an error: cannot read from device"},
       "failed",
       "cannot read from device"},
      {"stopped, events lost",
       {0, 3, 7, 5, "stopped", "receiver stalled: 5 events not sent"},
       {"the service could not deliver 5 events",
        "the series ended with an error: receiver stalled: 5 events not sent"},
       "failed",
       "could not deliver 5 events"},
      {"a batch lost on the way",
       {0, 2, 4, 0, "completed", ""},
       {"the service sent 2 batches with 4 events, 1 batches with 2 events arrived"},
       "incomplete",
       "2 batches with 4 events"},
  };
  for (const auto& c : cases) {
    SeriesSummary s;
    s.seconds = 1.5;  // short of the exposure: without the account this would read as stopped early
    s.exposureNanoseconds = 5'000'000'000;
    s.account = c.account;
    s.problems = c.problems;
    const auto outcome = seriesOutcome(s, 1499);
    EXPECT_EQ(outcome.state, c.state) << c.what << ": " << outcome.reason;
    EXPECT_THAT(outcome.reason, testing::HasSubstr(c.inReason)) << c.what;
  }
}

}  // namespace
}  // namespace streamclient
