// The acquisition's counters, as a monitoring endpoint reads them while series run.

#include <gtest/gtest.h>

#include "sdk/sctdc_codes.h"
#include "streamer/fakes_test.h"
#include "streamer/streamer.h"
#include "testkit/eventually.h"

namespace streamer {
namespace {

using namespace std::chrono_literals;
using namespace ::streamer::fakes;
using types::StateKey;

TEST(StreamerStatistics, CountSeriesBatchesAndWhatWasLost) {
  RecordingOutput output;
  FakeMonitor monitor;
  FakeDevice device;
  Streamer s(output, monitor, device);
  ASSERT_TRUE(s.Configure({1h, "/s.h5"}));

  // A series that turns idle after two reads: one last batch of three events.
  device.script({{"EXPOSING"}, {"EXPOSING"}, {"IDLE"}},
                {std::vector<std::uint64_t>{1, 2, sctdc::kMillisecondMarker}, std::vector<std::uint64_t>{3}});
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
  ASSERT_TRUE(s.Stop());
  auto first = s.Statistics();
  EXPECT_EQ(first.SeriesStarted, 1);
  EXPECT_EQ(first.SeriesCompleted, 1);
  EXPECT_EQ(first.SeriesStopped, 0);
  EXPECT_EQ(first.SeriesFailed, 0);
  EXPECT_EQ(first.Events, 3);
  EXPECT_EQ(first.BatchesSent, 1);
  EXPECT_EQ(first.LastBatchEvents, 3);
  const auto batch = output.sent()[1];
  EXPECT_EQ(first.LastBatchBytes, static_cast<std::int64_t>(batch.meta.size() + batch.data.size()));
  EXPECT_EQ(first.BytesSent, first.LastBatchBytes);
  EXPECT_EQ(first.SendFailures, 0);
  EXPECT_EQ(first.EventsNotDelivered, 0);

  // A series whose last batch and end message fail to go out, then a read failure ends it.
  output.failSend(5);  // after series 1's three messages and this series' start
  output.failSend(6);
  device.script({}, {std::vector<std::uint64_t>{4, 5}, std::int64_t{-2}});
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
  // The state turns ERROR before the clean-up sends; Stop returns once the clean-up is done.
  EXPECT_FALSE(s.Stop());
  auto second = s.Statistics();
  EXPECT_EQ(second.SeriesStarted, 2);
  EXPECT_EQ(second.SeriesFailed, 1);
  EXPECT_EQ(second.Events, 5);
  EXPECT_EQ(second.DeviceReadFailures, 1);
  EXPECT_EQ(second.SendFailures, 2);
  EXPECT_EQ(second.EventsNotDelivered, 2);
  EXPECT_EQ(second.BatchesSent, 1);

  // Leaving ERROR is no series that completed.
  ASSERT_TRUE(s.Reset());
  auto reset = s.Statistics();
  EXPECT_EQ(reset.SeriesCompleted, 1);
  EXPECT_EQ(reset.SeriesFailed, 1);
  EXPECT_EQ(reset.SeriesStarted, 2);
  EXPECT_EQ(reset.SeriesStopped, 0);
}

// Each series counts once, under how it ended: ran its course, was stopped, or failed.
TEST(StreamerStatistics, CountRunsStopsAndFailuresApart) {
  RecordingOutput output;
  FakeMonitor monitor;
  FakeDevice device;
  Streamer s(output, monitor, device);
  ASSERT_TRUE(s.Configure({1h, "/s.h5"}));
  const auto runs = [&](std::vector<StatusStep> statuses, std::vector<ReadStep> reads) {
    device.script(std::move(statuses), std::move(reads));
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
    (void)s.Stop();
  };
  const auto stopped = [&] {
    device.script({}, {std::vector<std::uint64_t>{1, 2}});  // exposing on, with two events
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(testkit::eventually([&] { return s.Statistics().Events >= 2; }));
    ASSERT_TRUE(s.Stop());
  };
  runs({{"IDLE"}}, {});
  stopped();
  stopped();
  runs({}, {std::int64_t{-2}});  // a read failure
  ASSERT_TRUE(s.Reset());
  stopped();

  const auto counted = s.Statistics();
  EXPECT_EQ(counted.SeriesStarted, 5);
  EXPECT_EQ(counted.SeriesCompleted, 1);
  EXPECT_EQ(counted.SeriesStopped, 3);
  EXPECT_EQ(counted.SeriesFailed, 1);
}

}  // namespace
}  // namespace streamer
