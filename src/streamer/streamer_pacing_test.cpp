// How the acquisition loop paces its reads: a read that brought only a few words is followed by a
// pause, so a device that always has a few words ready is not polled in a tight loop, while reads
// that bring many follow each other at once; an idle device is still read empty, and a stop
// request is still taken promptly.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "streamer/acquisition.h"
#include "streamer/fakes_test.h"
#include "streamer/streamer.h"
#include "testkit/eventually.h"

namespace streamer {
namespace {

using namespace std::chrono_literals;
using types::StateKey;
using namespace ::streamer::fakes;

class StreamerPacing : public StreamerOverFakes {
 protected:
  void SetUp() override { ASSERT_TRUE(s.Configure({1h, "/f.h5"})); }

  std::int64_t eventsSent() {
    std::int64_t events = 0;
    for (const auto& m : output.sent()) {
      if (auto at = m.meta.find("\"event_count\":"); at != std::string::npos)
        events += std::stoll(m.meta.substr(at + 14));
    }
    return events;
  }
};

// A device with two words ready at every read. Reading again at once would make hundreds of
// thousands of reads in this stretch; each read that brought few words waits first.
TEST_F(StreamerPacing, ReadsThatBringFewWordsPauseBeforeTheNext) {
  device.trickle({1, 2});
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.Start());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(s.Stop());
  const auto took = std::chrono::steady_clock::now() - began;

  const auto times = device.readTimes();
  ASSERT_GE(times.size(), 10u);
  // A pause never ends early, so this bound holds however slow the machine; the last read is the
  // stop path's, which reads the device empty without pausing.
  EXPECT_LE(times.size(), static_cast<std::size_t>(took / kReadPause) + 2);
  for (std::size_t i = 1; i + 1 < times.size(); ++i) {
    ASSERT_GE(times[i] - times[i - 1], kReadPause) << "read " << i;
  }
  EXPECT_EQ(eventsSent(), device.eventsGiven()) << "every event read was sent";
  EXPECT_EQ(s.State().Key, StateKey::READY);
}

// Reads that bring many words are not paced: a device with a backlog is read out at full speed.
// Were they paced, every gap between them would be a pause or longer.
TEST_F(StreamerPacing, ReadsThatBringManyWordsFollowAtOnce) {
  std::vector<ReadStep> reads;
  std::vector<std::uint64_t> words(kFewWords);
  for (int i = 0; i < 50; ++i) {
    for (std::size_t k = 0; k < words.size(); ++k) words[k] = static_cast<std::uint64_t>(i) * kFewWords + k;
    reads.emplace_back(words);
  }
  device.script({}, reads);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(testkit::eventually([&] { return device.eventsGiven() >= 50 * static_cast<std::int64_t>(kFewWords); }))
      << "the device gave its events";
  ASSERT_TRUE(s.Stop());

  const auto times = device.readTimes();
  ASSERT_GE(times.size(), 50u);
  int quick = 0;
  for (std::size_t i = 1; i < 50; ++i) quick += times[i] - times[i - 1] < kReadPause ? 1 : 0;
  EXPECT_GT(quick, 0) << "some read followed the one before sooner than a pause";
  EXPECT_EQ(eventsSent(), device.eventsGiven());
}

// The device goes idle while its pipe still holds reads: they are all read out, without pauses
// once it is idle, before the series ends.
TEST_F(StreamerPacing, IdleStillDrainsThePipe) {
  device.script({{"EXPOSING"}, {"EXPOSING"}},
                {std::vector<std::uint64_t>{1}, std::vector<std::uint64_t>{2, 3}, std::vector<std::uint64_t>{4},
                 std::vector<std::uint64_t>{5, 6}},
                "IDLE");
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
  ASSERT_TRUE(s.Stop());

  EXPECT_EQ(eventsSent(), 6);
  EXPECT_EQ(s.State().Key, StateKey::READY);
  const auto times = device.readTimes();
  ASSERT_EQ(times.size(), 5u) << "four reads with words, then the empty one that ends the series";
  EXPECT_GE(times[1] - times[0], kReadPause) << "exposing: paced";
  EXPECT_GE(times[2] - times[1], kReadPause) << "exposing: paced";
}

// Stop while the device keeps giving words: taken at the next turn of the loop, not held up by
// the pauses, and what the device gave is all sent.
TEST_F(StreamerPacing, StopIsTakenPromptlyWhileReadsArePaced) {
  device.trickle({1, 2, 3});
  ASSERT_TRUE(s.Start());
  std::this_thread::sleep_for(100ms);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(eventsSent(), device.eventsGiven());
  EXPECT_EQ(s.State().Key, StateKey::READY);
}

// Far more events at once than a batch may hold: they go out in batches of at most the size bound
// and one read, numbered in order, none lost, long before a batch period has passed.
TEST_F(StreamerPacing, ABatchGoesOutAtItsSizeBound) {
  constexpr std::size_t kReadWords = 8192;
  std::size_t words = 0;
  for (std::uint64_t read = 0; words < 6'000'000; ++read) {
    std::vector<std::uint64_t> batch(kReadWords);
    for (std::size_t i = 0; i < kReadWords; ++i) batch[i] = ~(read * kReadWords + i) >> 4;
    device.append(std::move(batch));
    words += kReadWords;
  }
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(testkit::eventually([&] { return device.eventsGiven() == static_cast<std::int64_t>(words); }));
  ASSERT_TRUE(s.Stop());  // the last batch goes out on the stop path

  std::size_t bytes = 0;
  std::int64_t number = 0;
  for (const auto& m : output.sent()) {
    if (m.meta.find("\"event_count\":") == std::string::npos) continue;
    EXPECT_THAT(m.meta, ::testing::HasSubstr(fmt::format("\"batch_number\":{},", ++number)));
    EXPECT_LE(m.data.size(), kBatchBytesBound + kReadWords * types::kMaxEventJsonSize) << "batch " << number;
    bytes += m.data.size();
  }
  ASSERT_GT(bytes, 2 * kBatchBytesBound) << "enough events for several batches";
  EXPECT_EQ(eventsSent(), device.eventsGiven());
}

}  // namespace
}  // namespace streamer
