// The progress line and how far behind it says the stream is: the lag from the figures alone,
// the last event's counter read from the parts a batch arrives in, and the receiver that keeps it
// for the open series.

#include "morv-receive/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv-receive/receiver.h"
#include "streamclient/test_messages.h"

namespace receive {
namespace {

namespace messages = streamclient::stream_messages;
using std::nullopt;

// The lag is the elapsed time less the counter in seconds: 10.5 - 8200 / 1000 = 2.3. A counter
// ahead of the clock gives 1.0 - 1.5 = -0.5, which is raised to 0. UINT64_MAX becomes a double
// before the division, so it ends at 0 too instead of wrapping round.
TEST(StreamLagTest, IsTheTimeSinceTheStartLessTheLastEventsCounter) {
  const struct {
    const char* name;
    double elapsed;
    std::optional<std::uint64_t> lastMillisecond;
    std::optional<double> lag;
  } cases[] = {
      {"no event yet", 12.0, nullopt, nullopt},
      {"on time", 3.0, 3000, 0.0},
      {"behind", 10.5, 8200, 2.3},
      {"first event at the start", 5.0, 0, 5.0},
      {"counter ahead of this clock", 1.0, 1500, 0.0},
      {"at the start itself", 0.0, 0, 0.0},
      {"the largest counter", 1.0, UINT64_MAX, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lag = streamLag(c.elapsed, c.lastMillisecond);
    // A mismatch ends the test here, so *c.lag below is read only where it holds a value.
    ASSERT_EQ(lag.has_value(), c.lag.has_value());
    if (lag) {
      EXPECT_NEAR(*lag, *c.lag, 1e-9);
    }
  }
}

// The search runs from the back, so the last object decides even where an earlier one has a
// counter. For an unsigned type from_chars takes no minus sign, and it reports
// 18446744073709551616 as out of range. In 5.5 it stops at the point, which is neither a comma nor
// a closing brace, so the value is refused rather than read as 5. A number with nothing after it
// is refused as well.
TEST(LastMillisecondCounterTest, ReadsTheLastEventOfAPart) {
  const struct {
    const char* name;
    std::string_view part;
    std::optional<std::uint64_t> counter;
  } cases[] = {
      {"first part", R"({"events":[{"x":1,"millisecond_counter":17}]})", 17},
      {"the last event, not the first", R"(,{"x":1,"millisecond_counter":5},{"x":2,"millisecond_counter":6})", 6},
      {"key not last", R"({"millisecond_counter":41,"x":2})", 41},
      {"blanks around the colon", "{\"x\":2, \"millisecond_counter\" :\n 42 }]}", 42},
      {"the largest counter", R"({"millisecond_counter":18446744073709551615})", UINT64_MAX},
      {"an empty batch", R"({"events":[]})", nullopt},
      {"an empty part", "", nullopt},
      {"the last event has none", R"({"millisecond_counter":5},{"x":2})", nullopt},
      {"negative", R"({"millisecond_counter":-5})", nullopt},
      {"fraction", R"({"millisecond_counter":5.5})", nullopt},
      {"too large", R"({"millisecond_counter":18446744073709551616})", nullopt},
      {"a string", R"({"millisecond_counter":"5"})", nullopt},
      {"no colon", R"({"millisecond_counter" 5})", nullopt},
      {"cut off after the number", R"({"millisecond_counter":5)", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastMillisecondCounter(c.part), c.counter);
  }
}

// The mark is compared with the unrounded lag: 12.0 - 10.001 = 1.999 would print as 2.0 but stays
// unsaid, while 12.0 - 10.0 = 2.0 is shown. At an elapsed time of 0 the rate divides by 1e-9
// instead, so no events give 0 events/s and not a NaN.
TEST(ProgressLineTest, SaysHowFarBehindOnceItIsWorthSaying) {
  streamclient::SeriesSummary series;
  series.seriesID = 4;
  series.batches = 12;
  series.events = 1'200'000;
  const struct {
    const char* name;
    std::int64_t events;
    double elapsed;
    std::optional<std::uint64_t> lastMillisecond;
    std::string line;
  } cases[] = {
      {"keeping up", 1'200'000, 12.0, 11'100, "series 4: 12 batches, 1200000 events, 100000 events/s"},
      {"just below the mark", 1'200'000, 12.0, 10'001, "series 4: 12 batches, 1200000 events, 100000 events/s"},
      {"at the mark", 1'200'000, 12.0, 10'000, "series 4: 12 batches, 1200000 events, 100000 events/s, behind 2.0 s"},
      {"far behind", 1'200'000, 150.0, 4'321, "series 4: 12 batches, 1200000 events, 8000 events/s, behind 145.7 s"},
      {"counter ahead", 1'200'000, 12.0, 15'000, "series 4: 12 batches, 1200000 events, 100000 events/s"},
      {"no events yet", 0, 30.0, nullopt, "series 4: 12 batches, 0 events, 0 events/s"},
      {"at the start", 0, 0.0, nullopt, "series 4: 12 batches, 0 events, 0 events/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    series.events = c.events;
    EXPECT_EQ(progressLine(series, c.elapsed, c.lastMillisecond), c.line);
  }
}

// A receiver with a progress line and nothing else to make: the batches' data parts still pass
// through it, for their last event's counter.
class ReceiverLagTest : public testing::Test {
 protected:
  // A message; its data part arrives in pieces of `piece` bytes, cut anywhere.
  void message(std::string_view meta, std::string_view data = {}, std::size_t piece = 1 << 20) {
    auto& assembler = receiver_.assembler();
    assembler.firstFrame(meta, true);
    // The loop body runs at least once, so a message without data still gets its second frame,
    // marked as the last. Ten bytes in pieces of 7 give a frame of 7 and then one of 3; the prefix
    // is removed first so that data.empty() is true for that final one.
    do {
      const auto cut = data.substr(0, piece);
      data.remove_prefix(cut.size());
      assembler.secondFrame(cut, data.empty());
    } while (!data.empty());
    assembler.messageEnd(0);
  }

  SeriesProducts products_{ProductOptions{}};
  Receiver receiver_{products_, nullptr, true};
};

TEST_F(ReceiverLagTest, FollowsTheOpenSeriesLastEvent) {
  EXPECT_EQ(receiver_.lastMillisecond(), nullopt);
  message(messages::batchMeta(1, 1), R"({"events":[{"x":1,"millisecond_counter":900}]})");
  EXPECT_EQ(receiver_.lastMillisecond(), nullopt) << "a batch outside any series";

  message(messages::start(1));
  EXPECT_EQ(receiver_.lastMillisecond(), nullopt);
  message(messages::batchMeta(1, 0), R"({"events":[]})");
  EXPECT_EQ(receiver_.lastMillisecond(), nullopt) << "a batch of markers only";
  const std::string data = R"({"events":[{"x":1,"millisecond_counter":998},{"x":2,"millisecond_counter":999},)"
                           R"({"x":3,"millisecond_counter":1003}]})";
  // No piece of 7 bytes can hold the 21 characters of the quoted key, so 1003 is found only if the
  // pieces are joined into whole events before they reach batchPart.
  message(messages::batchMeta(2, 3), data, 7);  // cut inside events, keys and numbers
  EXPECT_EQ(receiver_.lastMillisecond(), 1003u);
  // The only object in this part has no counter, and batchPart stores a counter only when it finds
  // one.
  message(messages::batchMeta(3, 0), R"({"events":[]})");
  EXPECT_EQ(receiver_.lastMillisecond(), 1003u) << "an empty batch keeps the last event's";
  message(messages::batchMeta(4, 1), R"({"events":[{"x":1,"millisecond_counter":2500}]})");
  EXPECT_EQ(receiver_.lastMillisecond(), 2500u);

  message(messages::start(2));  // the series before is cut short
  EXPECT_EQ(receiver_.lastMillisecond(), nullopt) << "a new series starts without events";
  // 12 is less than the 2500 before it: the value follows the latest event and is no running
  // maximum.
  message(messages::batchMeta(1, 1), R"({"events":[{"x":1,"millisecond_counter":12}]})");
  EXPECT_EQ(receiver_.lastMillisecond(), 12u);
  message(messages::kEnd);
  // Both series count, the one cut short by the second start and the one closed by its series-end.
  EXPECT_EQ(receiver_.seriesDone(), 2);
}

}  // namespace
}  // namespace receive
