// The hand-off to the live view: what the receiving side publishes, when it copies its image, and
// that viewers draw from their own copies however often they ask.

#include "liveview/feed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "liveview/pictures.h"

namespace liveview {
namespace {

using std::chrono::milliseconds;

types::Columns spot(std::size_t n, std::uint64_t x, std::uint64_t y) {
  types::Columns c(n);
  c.fields = types::bit(types::kX) | types::bit(types::kY) | types::bit(types::kMillisecond);
  c.size = n;
  for (std::size_t i = 0; i < n; ++i) {
    c.values[types::kX][i] = x;
    c.values[types::kY][i] = y;
    c.values[types::kMillisecond][i] = i;
  }
  return c;
}

TEST(LiveFeed, CopiesTheImageOnlyWhileSomeoneLooksAndNotTooOften) {
  LiveFeed feed(milliseconds(250));
  const streamclient::Clock::time_point t0{std::chrono::hours(1)};
  EXPECT_FALSE(feed.imageDue(t0)) << "nobody asked";
  EXPECT_EQ(feed.image(t0).image, nullptr);
  EXPECT_TRUE(feed.imageDue(t0));

  auto first = std::make_shared<pictures::Histograms>();
  first->add(spot(3, 10, 20));
  feed.publishImage(first, {1, 3, 0}, t0);
  EXPECT_FALSE(feed.imageDue(t0 + milliseconds(249))) << "too soon after the last copy";
  EXPECT_TRUE(feed.imageDue(t0 + milliseconds(250))) << "the viewer still looks";
  const auto seen = feed.image(t0 + milliseconds(250));
  EXPECT_EQ(seen.image, first);
  EXPECT_EQ(seen.labels.events, 3);
  EXPECT_FALSE(feed.imageDue(t0 + milliseconds(250) + LiveFeed::kViewerGone)) << "the viewer went away";

  // A viewer's copy stays as it was while the next one is counted and published.
  auto second = std::make_shared<pictures::Histograms>(*first);
  second->add(spot(5, 10, 20));
  feed.publishImage(second, {1, 8, 0}, t0 + milliseconds(500));
  EXPECT_EQ(seen.image->hits(10, 20), 3u);
  EXPECT_EQ(feed.peekImage().image->hits(10, 20), 8u);
  EXPECT_EQ(feed.peekImage().generation, seen.generation + 1);
}

// A viewer who comes while nobody looked gets the copy that its asking brings, not the one taken
// when somebody last looked (or none); only while the series runs, and never for longer than asked.
TEST(LiveFeed, AFirstLookWaitsForAFreshCopyWhileTheSeriesRuns) {
  LiveFeed feed(milliseconds(0));
  LiveStatus running;
  running.state = SeriesState::kRunning;
  feed.publishStatus(running);
  auto old = std::make_shared<pictures::Histograms>();
  old->add(spot(3, 10, 20));
  feed.publishImage(old, {1, 3, 0}, streamclient::Clock::now());

  // The counting thread: a copy after each batch while someone looks.
  std::atomic<bool> stop = false;
  std::jthread counting([&] {
    auto counted = std::make_shared<pictures::Histograms>(*old);
    counted->add(spot(5, 10, 20));
    while (!stop && !feed.imageDue(streamclient::Clock::now())) std::this_thread::yield();
    if (!stop) feed.publishImage(counted, {1, 8, 0}, streamclient::Clock::now());
  });
  const auto first = feed.freshImage(std::chrono::seconds(30));
  stop = true;
  EXPECT_EQ(first.labels.events, 8) << "the copy taken while nobody looked";
  EXPECT_EQ(first.image->hits(10, 20), 8u);
  counting.join();

  // Looking on: no wait, the copy held.
  EXPECT_EQ(feed.freshImage(std::chrono::seconds(30)).generation, first.generation);
  // Back after the viewer went: with no batch coming, the wait ends where it was bounded.
  const auto later = streamclient::Clock::now() + LiveFeed::kViewerGone;
  EXPECT_EQ(feed.freshImage(milliseconds(20), later).generation, first.generation);
  // The series ended: its last image is the one held, and nothing is waited for.
  LiveStatus ended;
  ended.state = SeriesState::kComplete;
  feed.publishStatus(ended);
  EXPECT_EQ(feed.freshImage(std::chrono::hours(1), later + 2 * LiveFeed::kViewerGone).generation, first.generation);
}

TEST(LivePictures, DrawsOncePerIntervalHoweverManyAsk) {
  LiveFeed feed(milliseconds(0));
  LivePictures pictures(feed, milliseconds(60'000));
  const auto empty = pictures.hits();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ((*empty)->substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto image = std::make_shared<pictures::Histograms>();
  image->add(spot(10, 1, 1));
  feed.publishImage(image, {1, 10, 0}, streamclient::Clock::now());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*pictures.hits(), *empty) << "within the interval: the picture drawn last";
  EXPECT_EQ(pictures.draws(), 1);
  ASSERT_TRUE(pictures.time());
  EXPECT_EQ(pictures.draws(), 2);
}

TEST(LivePictures, RedrawsOnlyForANewerImage) {
  LiveFeed feed(milliseconds(0));
  LivePictures pictures(feed, milliseconds(0));
  auto image = std::make_shared<pictures::Histograms>();
  image->add(spot(10, 1, 1));
  feed.publishImage(image, {1, 10, 0}, streamclient::Clock::now());
  const auto first = *pictures.hits();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*pictures.hits(), first);
  EXPECT_EQ(pictures.draws(), 1);
  auto more = std::make_shared<pictures::Histograms>(*image);
  more->add(spot(1000, 1, 1));
  feed.publishImage(more, {1, 1010, 0}, streamclient::Clock::now());
  EXPECT_NE(**pictures.hits(), *first);
  EXPECT_EQ(pictures.draws(), 2);
}

// Counting, publishing and viewing at once: every copy a viewer takes is whole (its counts add
// up), whatever the counting thread does meanwhile. Run under ThreadSanitizer as well.
TEST(LiveFeed, ViewersAndTheCountingThreadShareNothingButTheFeed) {
  LiveFeed feed(milliseconds(0));
  LivePictures pictures(feed, milliseconds(0));
  std::atomic<bool> done = false;
  std::jthread counting([&] {
    pictures::Histograms image;
    image.startSeries();
    // Each copy is the whole histogram (8 MiB): a few dozen of them are enough to meet the viewers.
    for (int i = 0; i < 40; ++i) {
      image.add(spot(100, 7, 9));
      if (feed.imageDue(streamclient::Clock::now())) {
        feed.publishImage(std::make_shared<const pictures::Histograms>(image), {1, (i + 1) * 100, 0},
                          streamclient::Clock::now());
      }
      LiveStatus s;
      s.events = (i + 1) * 100;
      feed.publishStatus(std::move(s));
    }
    done = true;
  });
  std::vector<std::jthread> viewers;
  for (int v = 0; v < 3; ++v) {
    viewers.emplace_back([&] {
      while (!done) {
        const auto picture = feed.image();
        if (picture.image) {
          EXPECT_EQ(static_cast<std::int64_t>(picture.image->hits(7, 9)), picture.labels.events);
        }
        EXPECT_EQ(feed.status().events % 100, 0);
        EXPECT_TRUE(pictures.hits());
      }
    });
  }
}

}  // namespace
}  // namespace liveview
