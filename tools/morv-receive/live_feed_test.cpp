// The hand-off to the live view: what the receiving side publishes, when it copies its image, and
// that viewers draw from their own copies however often they ask.

#include "morv-receive/live_feed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "morv-receive/live_pictures.h"
#include "morv-receive/receiver.h"

namespace receive {
namespace {

using std::chrono::milliseconds;

// Puts n events on one position at milliseconds 0 to n - 1, so for small x and y hits(x, y) is
// simply the number of events added.
Columns spot(std::size_t n, std::uint64_t x, std::uint64_t y) {
  Columns c(n);
  c.fields = bit(kX) | bit(kY) | bit(kMillisecond);
  c.size = n;
  for (std::size_t i = 0; i < n; ++i) {
    c.values[kX][i] = x;
    c.values[kY][i] = y;
    c.values[kMillisecond][i] = i;
  }
  return c;
}

TEST(LiveFeed, CopiesTheImageOnlyWhileSomeoneLooksAndNotTooOften) {
  LiveFeed feed(milliseconds(250));
  // The feed's last copy counts as taken at the clock's epoch until there is one. An hour later
  // the interval has long passed, so only the missing viewer holds the first copy back.
  const Clock::time_point t0{std::chrono::hours(1)};
  EXPECT_FALSE(feed.imageDue(t0)) << "nobody asked";
  EXPECT_EQ(feed.image(t0).image, nullptr);
  EXPECT_TRUE(feed.imageDue(t0));

  auto first = std::make_shared<HitImage>();
  first->add(spot(3, 10, 20));
  feed.publishImage(first, {1, 3, 0}, t0);
  EXPECT_FALSE(feed.imageDue(t0 + milliseconds(249))) << "too soon after the last copy";
  EXPECT_TRUE(feed.imageDue(t0 + milliseconds(250))) << "the viewer still looks";
  const auto seen = feed.image(t0 + milliseconds(250));
  EXPECT_EQ(seen.image, first);
  EXPECT_EQ(seen.labels.events, 3);
  EXPECT_FALSE(feed.imageDue(t0 + milliseconds(250) + LiveFeed::kViewerGone)) << "the viewer went away";

  // A viewer's copy stays as it was while the next one is counted and published.
  auto second = std::make_shared<HitImage>(*first);
  // Counts on in a copy: `second` reaches 3 + 5 = 8 while `first`, which `seen` shares, stays at
  // 3.
  second->add(spot(5, 10, 20));
  feed.publishImage(second, {1, 8, 0}, t0 + milliseconds(500));
  EXPECT_EQ(seen.image->hits(10, 20), 3u);
  EXPECT_EQ(feed.peekImage().image->hits(10, 20), 8u);
  EXPECT_EQ(feed.peekImage().generation, seen.generation + 1);
}

TEST(LivePictures, DrawsOncePerIntervalHoweverManyAsk) {
  LiveFeed feed(milliseconds(0));
  // A minute is far longer than the test runs, so the interval does not end within it.
  LivePictures pictures(feed, milliseconds(60'000));
  // Asked before any image is published, the picture is still drawn, and its first eight bytes are
  // the PNG signature.
  const auto empty = pictures.hits();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ((*empty)->substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto image = std::make_shared<HitImage>();
  image->add(spot(10, 1, 1));
  feed.publishImage(image, {1, 10, 0}, Clock::now());
  // Compares the pointers, not the bytes: the very picture drawn before comes back although a
  // newer image with ten events is there.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*pictures.hits(), *empty) << "within the interval: the picture drawn last";
  EXPECT_EQ(pictures.draws(), 1);
  ASSERT_TRUE(pictures.time());
  // The time picture has a draw of its own, which the interval of the hit picture does not hold
  // back.
  EXPECT_EQ(pictures.draws(), 2);
}

TEST(LivePictures, RedrawsOnlyForANewerImage) {
  LiveFeed feed(milliseconds(0));
  // With no interval to wait for, only the arrival of a newer image can decide whether to draw
  // again.
  LivePictures pictures(feed, milliseconds(0));
  auto image = std::make_shared<HitImage>();
  image->add(spot(10, 1, 1));
  feed.publishImage(image, {1, 10, 0}, Clock::now());
  const auto first = *pictures.hits();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*pictures.hits(), first);
  EXPECT_EQ(pictures.draws(), 1);
  auto more = std::make_shared<HitImage>(*image);
  more->add(spot(1000, 1, 1));
  feed.publishImage(more, {1, 1010, 0}, Clock::now());
  // Compares the bytes this time: 1010 events in the bin instead of 10 must change the picture
  // itself.
  EXPECT_NE(**pictures.hits(), *first);
  EXPECT_EQ(pictures.draws(), 2);
}

// Counting, publishing and viewing at once: every copy a viewer takes is whole (its counts add
// up), whatever the counting thread does meanwhile. Run under ThreadSanitizer as well.
TEST(LiveFeed, ViewersAndTheCountingThreadShareNothingButTheFeed) {
  LiveFeed feed(milliseconds(0));
  LivePictures pictures(feed, milliseconds(0));
  std::atomic<bool> done = false;
  // Declared after the feed, the pictures and `done`, which its lambda uses: the thread is joined
  // before they are destroyed. It waits for no viewer.
  std::jthread counting([&] {
    HitImage image;
    image.startSeries();
    // Each copy is the whole histogram (8 MiB): a few dozen of them are enough to meet the viewers.
    for (int i = 0; i < 40; ++i) {
      image.add(spot(100, 7, 9));
      if (feed.imageDue(Clock::now())) {
        // The feed gets a copy because this thread goes on counting in `image`. Handing out
        // `image` itself would let viewers read bins while they change.
        feed.publishImage(std::make_shared<const HitImage>(image), {1, (i + 1) * 100, 0}, Clock::now());
      }
      LiveStatus s;
      // Goes up in steps of 100, so a viewer that finds another figure has read a status that was
      // never published.
      s.events = (i + 1) * 100;
      feed.publishStatus(std::move(s));
    }
    done = true;
  });
  // Joined before `counting`, as the later declaration is destroyed first. The viewers end once
  // `done` is set, which the counting thread does without them.
  std::vector<std::jthread> viewers;
  for (int v = 0; v < 3; ++v) {
    viewers.emplace_back([&] {
      while (!done) {
        // Asks for the next copy as well as taking the latest; without this call imageDue would
        // stay false and nothing would be published.
        const auto picture = feed.image();
        if (picture.image) {
          // Holds only if the image and its labels were swapped in together: after the third
          // batch, for example, both say 300.
          EXPECT_EQ(static_cast<std::int64_t>(picture.image->hits(7, 9)), picture.labels.events);
        }
        EXPECT_EQ(feed.status().events % 100, 0);
        EXPECT_TRUE(pictures.hits());
      }
    });
  }
}

// ExposureTime is in nanoseconds: the status below shows the same 2000000000. The same start
// serves for both series of the first test.
constexpr std::string_view kStart =
    R"({"config":{"ExposureTime":2000000000,"Filename":"/data/a.h5"},"series_id":4,"type":"series-start"})";

// The number is the caller's to choose, so a test can skip one to stand for a lost batch. Doubled
// braces are fmt's way to write a single one.
std::string batchMeta(int number, int count) {
  return fmt::format(R"({{"batch_number":{},"event_count":{},"type":"events"}})", number, count);
}

// Places the events at one position with counters from 0 to count - 1. A comma goes before each
// event but the first, which keeps the JSON valid.
std::string batchData(int count, int x, int y) {
  std::string data = R"({"events":[)";
  for (int i = 0; i < count; ++i) {
    data += fmt::format(R"({}{{"x":{},"y":{},"millisecond_counter":{}}})", i > 0 ? "," : "", x, y, i);
  }
  return data + "]}";
}

// The receiver as the live view sees it: the figures after every message, the image of the
// series at its end, and a fresh series that starts with none.
class LiveReceiverTest : public testing::Test {
 protected:
  // Plays one whole message into the receiver, in the order metadata, data, end. Series-start and
  // series-end messages leave the data frame empty.
  void message(std::string_view meta, std::string_view data = {}) {
    receiver_.firstFrame(meta, true);
    receiver_.secondFrame(data, true);
    receiver_.messageEnd(0);
  }

  // Sets neither an output folder nor an image folder, so the live feed is the one product asked
  // for.
  static ProductOptions liveOnly(LiveFeed* feed) {
    ProductOptions options;
    options.live = feed;
    return options;
  }

  // Stands before products_ and receiver_, which get its address: members are destroyed in reverse
  // order, so the feed outlives both.
  LiveFeed feed_{milliseconds(0)};
  SeriesChecker checker_;
  SeriesProducts products_{liveOnly(&feed_)};
  Receiver receiver_{checker_, products_, nullptr, false, &feed_};
};

TEST_F(LiveReceiverTest, PublishesEveryStepOfASeries) {
  EXPECT_EQ(feed_.status().state, SeriesState::kWaiting);
  message(kStart);
  auto s = feed_.status();
  EXPECT_EQ(s.state, SeriesState::kRunning);
  EXPECT_EQ(s.seriesID, 4);
  EXPECT_EQ(s.exposureNanoseconds, 2'000'000'000);
  // peekImage is used for the checks because image() would itself count as a viewer looking.
  EXPECT_EQ(feed_.peekImage().image, nullptr);
  EXPECT_EQ(feed_.peekImage().labels.seriesID, 4);

  message(batchMeta(1, 3), batchData(3, 100, 200));
  EXPECT_EQ(feed_.peekImage().image, nullptr) << "nobody looks: no copy";
  (void)feed_.image();  // a viewer looks
  // The look above makes a copy due, so this batch brings one.
  message(batchMeta(2, 2), batchData(2, 100, 200));
  s = feed_.status();
  EXPECT_EQ(s.batches, 2);
  EXPECT_EQ(s.events, 5);
  // The copy is made on the writer thread once it has counted the batch.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (feed_.peekImage().labels.events != 5 && Clock::now() < deadline) std::this_thread::yield();
  // The wait also ends after ten seconds, so a copy that never comes fails here instead of hanging
  // the test.
  ASSERT_NE(feed_.peekImage().image, nullptr);
  // 3 + 2: the first batch was counted too, although no copy was made of it.
  EXPECT_EQ(feed_.peekImage().image->events(), 5u);

  // Number 4 follows number 2, and the gap is what the series is later called incomplete for.
  message(batchMeta(4, 1), batchData(1, 100, 200));  // batch 3 lost
  message(R"({"type":"series-end"})");
  s = feed_.status();
  EXPECT_EQ(s.state, SeriesState::kIncomplete);
  EXPECT_EQ(s.problems, std::vector<std::string>{"batch 3 missing"});
  // Read without a wait, so the last image has to be in the feed by the time the series-end
  // message has been handled.
  const auto ended = feed_.peekImage();
  ASSERT_NE(ended.image, nullptr) << "the image at the end, asked for or not";
  // The position is shifted as the image shifts it, so the check does not depend on the bin width.
  // The batches add up to 3 + 2 + 1 = 6.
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
  // Comes while the series is still open, with no series-end sent. The three events received stay
  // in the figures.
  receiver_.connectionLost();
  const auto s = feed_.status();
  EXPECT_EQ(s.state, SeriesState::kCutShort);
  EXPECT_EQ(s.events, 3);
  ASSERT_EQ(s.problems.size(), 1u);
  EXPECT_EQ(s.problems[0], "cut short: the sender closed the connection before the series-end");

  // No series is open any more, so the fault goes to strayProblems and not to the problems of
  // series 4.
  receiver_.streamFault("not a ZMTP peer");
  EXPECT_EQ(feed_.status().strayProblems, std::vector<std::string>{"not a ZMTP peer"});
  EXPECT_EQ(feed_.status().seriesID, 4) << "the last series' figures stay";
}

}  // namespace
}  // namespace receive
