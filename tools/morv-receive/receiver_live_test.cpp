// The receiver as the live view sees it: the figures after every message, the image of the
// series at its end, a fresh series that starts with none, and the totals since the start.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "liveview/feed.h"
#include "morv-receive/receiver.h"

namespace receive {
namespace {

using liveview::LiveFeed;
using liveview::SeriesState;
using std::chrono::milliseconds;

// Each series in these tests starts with this same message, so the totals have to tell series
// apart by their starts and ends and not by their id.
constexpr std::string_view kStart =
    R"({"config":{"ExposureTime":2000000000,"Filename":"/data/a.h5"},"series_id":4,"type":"series-start"})";

// Doubled braces are literal ones to fmt: batchMeta(1, 3) gives
// {"batch_number":1,"event_count":3,"type":"events"}.
std::string batchMeta(int number, int count) {
  return fmt::format(R"({{"batch_number":{},"event_count":{},"type":"events"}})", number, count);
}

// All events of a batch hit the same pixel, with counters from 0 to count - 1. A count of 0 gives
// an empty list.
std::string batchData(int count, int x, int y) {
  std::string data = R"({"events":[)";
  for (int i = 0; i < count; ++i) {
    data += fmt::format(R"({}{{"x":{},"y":{},"millisecond_counter":{}}})", i > 0 ? "," : "", x, y, i);
  }
  return data + "]}";
}

class LiveReceiverTest : public testing::Test {
 protected:
  void message(std::string_view meta, std::string_view data = {}) {
    receiver_.assembler().firstFrame(meta, true);
    receiver_.assembler().secondFrame(data, true);
    receiver_.assembler().messageEnd(0);
  }

  static ProductOptions liveOnly(liveview::LiveFeed* feed) {
    ProductOptions options;
    options.live = feed;
    return options;
  }

  // Declared first, and so destroyed last: products_ and receiver_ both hold a pointer to the
  // feed, and images are copied for it on a writer thread. In the same way products_ has to
  // outlive receiver_, which keeps a reference to it.
  liveview::LiveFeed feed_{milliseconds(0)};
  SeriesProducts products_{liveOnly(&feed_)};
  Receiver receiver_{products_, nullptr, false, &feed_};
};

TEST_F(LiveReceiverTest, PublishesEveryStepOfASeries) {
  EXPECT_EQ(feed_.status().state, SeriesState::kWaiting);
  message(kStart);
  auto s = feed_.status();
  EXPECT_EQ(s.state, SeriesState::kRunning);
  EXPECT_EQ(s.seriesID, 4);
  EXPECT_EQ(s.exposureNanoseconds, 2'000'000'000);
  EXPECT_EQ(feed_.peekImage().image, nullptr);
  EXPECT_EQ(feed_.peekImage().labels.seriesID, 4);

  message(batchMeta(1, 3), batchData(3, 100, 200));
  // peekImage() reads without counting as a viewer, so these checks do not themselves cause a
  // copy; image() below does count.
  EXPECT_EQ(feed_.peekImage().image, nullptr) << "nobody looks: no copy";
  (void)feed_.image();  // a viewer looks
  message(batchMeta(2, 2), batchData(2, 100, 200));
  s = feed_.status();
  EXPECT_EQ(s.batches, 2);
  EXPECT_EQ(s.events, 5);
  // The copy is made on the writer thread once it has counted the batch.
  const auto deadline = streamclient::Clock::now() + std::chrono::seconds(10);
  while (feed_.peekImage().labels.events != 5 && streamclient::Clock::now() < deadline) std::this_thread::yield();
  // The wait above gives up after ten seconds, so a copy that never comes fails here instead of
  // hanging the test.
  ASSERT_NE(feed_.peekImage().image, nullptr);
  EXPECT_EQ(feed_.peekImage().image->events(), 5u);

  // The gap is noticed from the batch number alone, 4 after 2. The event in this batch still
  // counts, which makes 3 + 2 + 1 = 6.
  message(batchMeta(4, 1), batchData(1, 100, 200));  // batch 3 lost
  message(R"({"type":"series-end"})");
  s = feed_.status();
  EXPECT_EQ(s.state, SeriesState::kIncomplete);
  EXPECT_EQ(s.problems, std::vector<std::string>{"batch 3 missing"});
  const auto ended = feed_.peekImage();
  ASSERT_NE(ended.image, nullptr) << "the image at the end, asked for or not";
  // A cell of the image may cover several detector pixels, so the coordinates are shifted down by
  // the image's own factors. All six events lie on pixel (100, 200) and so fall into one cell.
  EXPECT_EQ(ended.image->hits(100 >> ended.image->xShift(), 200 >> ended.image->yShift()), 6u);
  EXPECT_EQ(ended.labels.events, 6);

  message(kStart);
  EXPECT_EQ(feed_.status().state, SeriesState::kRunning);
  EXPECT_EQ(feed_.status().events, 0);
  EXPECT_EQ(feed_.peekImage().image, nullptr) << "the last series' image is not shown as the new one's";
}

TEST_F(LiveReceiverTest, ASeriesCutShortSaysSo) {
  message(kStart);
  message(batchMeta(1, 3), batchData(3, 1, 1));
  receiver_.assembler().connectionLost();
  const auto s = feed_.status();
  EXPECT_EQ(s.state, SeriesState::kCutShort);
  EXPECT_EQ(s.events, 3);
  ASSERT_EQ(s.problems.size(), 1u);
  EXPECT_EQ(s.problems[0], "cut short: the sender closed the connection before the series-end");

  // No series is open now, so publish() keeps the last status and replaces only its stray
  // problems.
  receiver_.assembler().streamFault("not a ZMTP peer");
  EXPECT_EQ(feed_.status().strayProblems, std::vector<std::string>{"not a ZMTP peer"});
  EXPECT_EQ(feed_.status().seriesID, 4) << "the last series' figures stay";
}

// A name's position in kOutcomes is also its index in t.series. The name must be one of kOutcomes,
// since one that is not found would index past the end.
std::int64_t outcome(const liveview::ReceiveTotals& t, std::string_view name) {
  const auto* at = std::find(liveview::kOutcomes.begin(), liveview::kOutcomes.end(), name);
  return t.series[static_cast<std::size_t>(at - liveview::kOutcomes.begin())];
}

// The totals hold the last outcome as an index; the name makes the checks readable. It is empty
// until a first series has ended.
std::optional<std::string_view> lastOutcome(const liveview::ReceiveTotals& t) {
  if (!t.lastOutcome) return std::nullopt;
  return liveview::kOutcomes[*t.lastOutcome];
}

// Series of every ending in a row: each counts once, under its outcome, the open one's batches and
// faults as they come; faults outside any series count too.
TEST_F(LiveReceiverTest, TotalsCountEverySeriesOnceFromTheStart) {
  EXPECT_FALSE(feed_.totals().running);
  message(kStart);
  message(batchMeta(1, 3), batchData(3, 1, 1));
  // The series is still open, so these figures come from withOpen() and not from the sums of ended
  // series.
  auto t = feed_.totals();
  EXPECT_TRUE(t.running);
  EXPECT_EQ(t.batches, 1);
  EXPECT_EQ(t.events, 3);
  EXPECT_GT(t.streamBytes, 0);
  EXPECT_EQ(lastOutcome(t), std::nullopt);

  message(batchMeta(3, 1), batchData(1, 1, 1));  // batch 2 lost
  message(R"({"type":"series-end"})");
  t = feed_.totals();
  EXPECT_FALSE(t.running);
  EXPECT_EQ(outcome(t, "incomplete"), 1);
  EXPECT_EQ(lastOutcome(t), "incomplete");
  EXPECT_EQ(t.batches, 2);
  EXPECT_EQ(t.events, 4);
  EXPECT_EQ(t.faults, 1) << "batch 2 missing";

  // Adds one fault, 1 + 1 = 2, but neither a batch nor an event: the next series brings the
  // batches from 2 to 3 and the events from 4 to 6.
  message(batchMeta(1, 1), batchData(1, 1, 1));  // outside any series
  EXPECT_EQ(feed_.totals().faults, 2);

  message(kStart);
  message(batchMeta(1, 2), batchData(2, 1, 1));
  // The batches and events named here match what arrived, so the series ends as stopped without a
  // new fault.
  message(R"({"batches":1,"ended":"stopped","events":2,"not_delivered":0,"series_id":4,"type":"series-end"})");
  t = feed_.totals();
  EXPECT_EQ(outcome(t, "stopped"), 1);
  EXPECT_EQ(lastOutcome(t), "stopped");
  EXPECT_EQ(t.batches, 3) << "the stray batch is a fault, not a series' batch";
  EXPECT_EQ(t.events, 6);
  EXPECT_EQ(t.faults, 2);

  message(kStart);
  message(batchMeta(1, 2), batchData(2, 1, 1));
  // The open series' figures pass into the sums once: 3 + 1 = 4 batches and 6 + 2 = 8 events, with
  // one more fault for the cut.
  receiver_.assembler().connectionLost();
  t = feed_.totals();
  EXPECT_EQ(outcome(t, "cut_short"), 1);
  EXPECT_EQ(lastOutcome(t), "cut_short");
  EXPECT_EQ(t.faults, 3) << "the lost connection";
  // The outcomes not used here stay at zero, so no series was counted under a second one.
  EXPECT_EQ(outcome(t, "complete") + outcome(t, "failed"), 0);
  EXPECT_EQ(t.batches, 4);
  EXPECT_EQ(t.events, 8);
}

}  // namespace
}  // namespace receive
