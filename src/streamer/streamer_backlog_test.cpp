// A receiver slower than the device: the device is read all the same, what waits for the receiver
// is kept within the bound, and beyond it whole stretches are dropped and counted, their batch
// number left out so that the receiver can name the gap. The series stays ACQUIRING until what
// waits has gone out.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "streamer/fakes_test.h"
#include "streamer/handover.h"
#include "streamer/streamer.h"
#include "testkit/eventually.h"

namespace streamer {
namespace {

using namespace std::chrono_literals;
using types::StateKey;
using namespace ::streamer::fakes;

constexpr std::size_t kReadWords = 8192;

struct SentBatch {
  std::int64_t number;
  std::int64_t events;
};

class StreamerBacklog : public ::testing::Test {
 protected:
  // `reads` reads of kReadWords event words each, which the device holds from the start and
  // gives as fast as it is read, then it is idle.
  void startWithReads(std::size_t waitBound, std::size_t reads, std::string statusAfter = "IDLE") {
    s = std::make_unique<Streamer>(output, monitor, device, waitBound);
    ASSERT_TRUE(s->Configure({1h, "/f.h5"}));
    device.script({}, {}, std::move(statusAfter));
    appendReads(reads);
    // The series-start goes out; the receiver takes nothing after it.
    output.stallFrom(2);
    output.stall(true);
    ASSERT_TRUE(s->Start());
  }

  void appendReads(std::size_t reads) {
    for (std::size_t read = 0; read < reads; ++read) {
      std::vector<std::uint64_t> words(kReadWords);
      for (std::size_t i = 0; i < kReadWords; ++i) words[i] = static_cast<std::uint64_t>(made) + i;
      device.append(std::move(words));
      made += static_cast<std::int64_t>(kReadWords);
    }
  }

  std::vector<SentBatch> batches() {
    std::vector<SentBatch> sent;
    const std::regex meta(R"(\{"batch_number":(\d+),"event_count":(\d+),)");
    for (const auto& m : output.sent()) {
      if (std::smatch match; std::regex_search(m.meta, match, meta)) {
        sent.push_back({std::stoll(match[1]), std::stoll(match[2])});
      }
    }
    return sent;
  }
  std::int64_t accountOf(const std::string& key) {
    const std::string end = output.sent().back().meta;
    const auto at = end.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stoll(end.substr(at + key.size() + 3));
  }

  base::LogCapture log;
  RecordingOutput output;
  FakeMonitor monitor;
  FakeDevice device;
  std::unique_ptr<Streamer> s;
  std::int64_t made = 0;
};

// More than two batches' worth (at their size bound) waits while the receiver takes nothing: the
// device is read out all the same, the series stays ACQUIRING, and once the receiver takes again
// everything goes out, in order, before the series ends READY.
TEST_F(StreamerBacklog, AStalledReceiverDoesNotHoldTheDeviceBack) {
  startWithReads(std::size_t{1} << 30, 400);
  ASSERT_TRUE(output.awaitWaitingSend());
  ASSERT_TRUE(testkit::eventually([&] { return device.eventsGiven() == made; })) << "the device is read out";
  ASSERT_TRUE(testkit::eventually([&] { return s->Statistics().WaitingEvents > 0; }));
  const auto waiting = s->Statistics();
  EXPECT_GT(waiting.WaitingBytes, 0);
  EXPECT_GT(waiting.OldestWaitingAge.count(), 0);
  EXPECT_EQ(s->State().Key, StateKey::ACQUIRING) << "what was read has not gone out yet";

  output.stall(false);
  ASSERT_TRUE(testkit::eventually([&] { return s->State().Key != StateKey::ACQUIRING; }));
  EXPECT_EQ(s->State().Key, StateKey::READY);
  const auto sent = batches();
  ASSERT_GE(sent.size(), 3U) << "batches at their size bound";
  std::int64_t events = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].number, static_cast<std::int64_t>(i) + 1);
    events += sent[i].events;
  }
  EXPECT_EQ(events, made);
  EXPECT_EQ(accountOf("not_delivered"), 0);
  EXPECT_EQ(s->Statistics().WaitingEvents, 0);
  EXPECT_EQ(s->Statistics().OldestWaitingAge.count(), 0);
}

// A bound of a few pieces: what the receiver cannot take beyond it is dropped in whole pieces and
// counted; the batch it would have been in is left out of the numbers, so that the receiver sees
// the gap among the batches that come after it. Made = sent + counted.
TEST_F(StreamerBacklog, BeyondTheBoundWholeStretchesAreDroppedCountedAndTheirNumberLeftOut) {
  const std::size_t bound = 3 * kPieceWords * sizeof(std::uint64_t);
  // A device that always has a word or two: the first batch period ends, and its batch is held
  // by the receiver, which takes nothing.
  device.trickle({1, 2});
  startWithReads(bound, 0, "EXPOSING");
  ASSERT_TRUE(output.awaitWaitingSend());
  // Far more than the bound comes meanwhile.
  appendReads(600);
  ASSERT_TRUE(testkit::eventually([&] { return device.eventsGiven() >= made; })) << "the device is read out";
  EXPECT_LE(s->Statistics().WaitingBytes, static_cast<std::int64_t>(bound));
  output.stall(false);
  // The receiver takes again; the device goes on giving, and that goes out after the gap.
  ASSERT_TRUE(testkit::eventually([&] { return s->Statistics().WaitingEvents < 10; }));
  appendReads(2 * kPieceWords / kReadWords);
  ASSERT_TRUE(testkit::eventually([&] { return device.eventsGiven() >= made; }));
  ASSERT_TRUE(s->Stop());
  made = device.eventsGiven();

  const auto sent = batches();
  ASSERT_GE(sent.size(), 2U);
  std::int64_t events = 0;
  std::int64_t leftOut = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    events += sent[i].events;
    if (i > 0) {
      EXPECT_GT(sent[i].number, sent[i - 1].number);
      leftOut += sent[i].number - sent[i - 1].number - 1;
    }
  }
  EXPECT_EQ(leftOut, 1) << "one stretch dropped, one number left out";
  const std::int64_t notDelivered = accountOf("not_delivered");
  EXPECT_GT(notDelivered, 0);
  EXPECT_EQ(events + notDelivered, made) << "every event read is sent or counted, once";
  EXPECT_EQ(accountOf("events"), events);
  EXPECT_EQ(s->Statistics().EventsNotDelivered, notDelivered);
  EXPECT_THAT(log.messages(), ::testing::Contains(::testing::HasSubstr("the receiver fell too far behind")));
}

// A stop while what waits goes out after the device went idle: it has the stop's budget to go,
// and a receiver that takes again within it gets everything.
TEST_F(StreamerBacklog, AStopWhileWhatWaitsGoesOutGivesItTheStopsBudget) {
  startWithReads(std::size_t{1} << 30, 300);
  ASSERT_TRUE(output.awaitWaitingSend());
  ASSERT_TRUE(testkit::eventually([&] { return device.eventsGiven() == made; }));
  std::jthread receiverBack([&] {
    std::this_thread::sleep_for(500ms);
    output.stall(false);
  });
  const auto stopped = s->Stop();
  EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().text());
  EXPECT_EQ(s->State().Key, StateKey::READY);
  std::int64_t events = 0;
  for (const auto& batch : batches()) events += batch.events;
  EXPECT_EQ(events, made);
  EXPECT_EQ(accountOf("not_delivered"), 0);
}

}  // namespace
}  // namespace streamer
