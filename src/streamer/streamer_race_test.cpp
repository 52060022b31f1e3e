// Stop at a random moment against a series that turns idle or fails at another random moment:
// no deadlock, every series framed by one start and one end message, batches numbered from 1,
// and every event the device gave reaches the output.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "sdk/sctdc_codes.h"
#include "streamer/fakes_test.h"
#include "streamer/streamer.h"

namespace streamer {
namespace {

using namespace std::chrono_literals;
using namespace ::streamer::fakes;
using types::StateKey;

std::int64_t field(const std::string& meta, const char* key) {
  std::smatch m;
  const std::regex re(std::string("\"") + key + "\":(-?\\d+)");
  return std::regex_search(meta, m, re) ? std::stoll(m[1]) : -1;
}

TEST(StreamerRace, StopRacesTheSeriesOwnEnd) {
  RecordingOutput output;
  FakeMonitor monitor;
  FakeDevice device;
  Streamer s(output, monitor, device);
  ASSERT_TRUE(s.Configure({1h, "/race.h5"}));

  std::mt19937 random(20261215);
  for (int series = 1; series <= 1000; ++series) {
    SCOPED_TRACE(series);
    // A few reads of events, then the series' own end: idle, a read failure, a status failure,
    // or none (it runs until stopped).
    std::vector<ReadStep> reads;
    const int readCount = std::uniform_int_distribution(0, 12)(random);
    for (int r = 0; r < readCount; ++r) {
      std::vector<std::uint64_t> words(std::uniform_int_distribution<std::size_t>(0, 5)(random));
      for (auto& w : words) w = random() % 1000;
      if (r % 3 == 0) words.push_back(sctdc::kMillisecondMarker);
      reads.push_back(words);
    }
    const int ending = std::uniform_int_distribution(0, 3)(random);
    std::vector<StatusStep> statuses(static_cast<std::size_t>(readCount), StatusStep{"EXPOSING"});
    std::string after = "EXPOSING";
    if (ending == 0) after = "IDLE";
    if (ending == 1) reads.push_back(std::int64_t{-90});
    if (ending == 2) statuses.push_back({"status failed", true});
    device.script(statuses, reads, after);
    const auto givenBefore = device.eventsGiven();
    output.clear();

    ASSERT_TRUE(s.Start());
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 3000)(random)));
    auto stopped = s.Stop();
    // A failure the task found before the stop took effect stays visible, whoever recorded it.
    const auto state = s.State();
    if (!stopped) {
      ASSERT_EQ(state.Key, StateKey::ERROR);
    }
    ASSERT_NE(state.Key, StateKey::ACQUIRING);
    if (state.Key == StateKey::ERROR) {
      ASSERT_TRUE(s.Reset());
    }

    auto sent = output.sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(field(sent.front().meta, "series_id"), series);
    std::int64_t events = 0;
    for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
      EXPECT_EQ(field(sent[i].meta, "batch_number"), static_cast<std::int64_t>(i));
      events += field(sent[i].meta, "event_count");
    }
    EXPECT_EQ(events, device.eventsGiven() - givenBefore);
    // The end's account, whichever way the series ended, is what went out.
    EXPECT_THAT(sent.back().meta, seriesEndWith({fmt::format(R"("series_id":{},)", series)}));
    EXPECT_EQ(field(sent.back().meta, "batches"), static_cast<std::int64_t>(sent.size() - 2));
    EXPECT_EQ(field(sent.back().meta, "events"), events) << "the account's events, not a batch's";
    EXPECT_EQ(field(sent.back().meta, "not_delivered"), 0);
    EXPECT_FALSE(device.pipeOpen());
  }
}

}  // namespace
}  // namespace streamer
