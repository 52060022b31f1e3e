// A read that the batch cannot take whole: every event of it is in the batch or counted as not
// delivered, none twice, and the batch so far goes out intact. And how the reading thread tells a
// device that makes words as fast as they are read.

#include "streamer/acquisition.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sdk/sctdc_codes.h"
#include "streamer/batch_pages.h"

namespace streamer {
namespace {

TEST(Acquisition, AReadBeyondWhatTheBatchTakesCountsTheRest) {
  // A batch that cannot grow beyond one chunk of pages.
  auto pool = std::make_shared<BufferPool>(2, pages::kChunk, pages::kChunk);
  Batch batch(pool);
  StatisticsCounters stats;
  Acquisition a(1, {}, decoder::FieldDecoder{}, batch, stats, std::size_t{1} << 20);

  // Far more events than a chunk holds, with the device's special words among them, also right
  // where the batch runs full.
  std::vector<std::uint64_t> words;
  std::int64_t events = 0;
  for (std::uint64_t i = 0; i < 400'000; ++i) {
    if (i % 7 == 0) {
      words.push_back(sctdc::kMillisecondMarker);
    } else {
      words.push_back(i);
      ++events;
    }
  }
  const auto taken = a.take(words);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(isBatchShortage(taken.error(), BatchShortage::Kind::NoMemory));
  ASSERT_GT(batch.Count(), 0);
  EXPECT_EQ(batch.Count() + a.undelivered, events);
  EXPECT_EQ(stats.eventsNotDelivered.load(), a.undelivered);

  const MessageData message = batch.Take(1);
  const auto data = message.SerializeData();
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->view().starts_with(R"({"events":[)"));
  EXPECT_TRUE(data->view().ends_with("]}"));
  EXPECT_EQ(message.EventCount, events - a.undelivered);
}

// Only a device that fills every read within its present millisecond makes words as fast as they
// are read; one at a finite rate with words waiting spans milliseconds or lags behind.
TEST(Reading, TellsADeviceThatMakesWordsAsFastAsTheyAreRead) {
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    std::size_t words;
    std::int64_t markersInRead;
    std::int64_t deviceMilliseconds;
    std::chrono::milliseconds sinceStart;
    bool asRead;
  } cases[] = {
      {"a full read, no marker, clock at the present", 8192, 0, 40, 40ms, true},
      {"the same within the millisecond's rounding", 8192, 0, 39, 40ms, true},
      {"a full read spanning a millisecond", 8192, 1, 40, 40ms, false},
      {"a full read behind the present", 8192, 0, 30, 40ms, false},
      {"a read short of full", 8191, 0, 40, 40ms, false},
      {"an empty read", 0, 0, 40, 40ms, false},
  };
  StatisticsCounters stats;
  for (const auto& c : cases) {
    Reading r(stats);
    r.words.assign(c.words, 1);
    r.lastReadMilliseconds = c.markersInRead;
    r.deviceMilliseconds = c.deviceMilliseconds;
    EXPECT_EQ(r.deviceMakesWordsAsRead(r.began + c.sinceStart), c.asRead) << c.what;
  }
}

}  // namespace
}  // namespace streamer
