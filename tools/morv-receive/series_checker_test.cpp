/*
 * Drives the event counting, the event iteration and the series checker with literal JSON
 * messages. The checker tests pass raw data parts, so they run the counting and the framing rules
 * together. Each one feeds messages in order, then compares the returned summary or the stray
 * problems with exact texts, so rewording a problem message means changing it here too.
 */
#include "morv-receive/series_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace receive {
namespace {

using testing::ElementsAre;

constexpr std::string_view kStart =
    R"({"config":{"ExposureTime":1000000000,"Filename":"/data/a.h5"},"series_id":7,"type":"series-start"})";
constexpr std::string_view kEnd = R"({"type":"series-end"})";

// The two numbers are independent of the data part, which lets a test announce a count that the
// events do not match.
std::string batchMeta(int number, int count) {
  return R"({"batch_number":)" + std::to_string(number) + R"(,"event_count":)" + std::to_string(count) +
         R"(,"type":"events"})";
}

TEST(CountEvents, CountsFlatEventObjects) {
  EXPECT_EQ(countEvents(R"({"events":[]})"), 0);
  EXPECT_EQ(countEvents(R"({"events":[{"millisecond_counter":0}]})"), 1);
  EXPECT_EQ(countEvents(R"({"events":[{"channel":1,"millisecond_counter":0},{"millisecond_counter":2}]})"), 2);
  EXPECT_EQ(countEvents(R"({"evts":[]})"), std::nullopt);
  // Lengths around the 8-byte steps of the count.
  for (int n = 0; n < 20; ++n) {
    std::string data = R"({"events":[)";
    // The values 0, 37, 74, 111 and so on have one to three digits, so objects take 7 to 9 bytes
    // and their braces fall at shifting offsets.
    for (int i = 0; i < n; ++i) data += std::string(i > 0 ? "," : "") + R"({"x":)" + std::to_string(i * 37) + "}";
    data += "]}";
    EXPECT_EQ(countEvents(data), n) << data;
  }
  EXPECT_EQ(countEvents(""), std::nullopt);
}

TEST(ForEachEvent, GivesEachObject) {
  std::vector<std::string> got;
  forEachEvent(R"({"events":[{"channel":1,"millisecond_counter":0},{"millisecond_counter":2}]})", true,
               [&](std::string_view e) { got.emplace_back(e); });
  EXPECT_THAT(got, ElementsAre(R"({"channel":1,"millisecond_counter":0})", R"({"millisecond_counter":2})"));
}

TEST(SeriesChecker, WellFramedSeries) {
  SeriesChecker c;
  // One fixed start time makes the duration exactly 2 seconds, whatever the real speed of the
  // test.
  const auto t0 = Clock::now();
  EXPECT_FALSE(c.take(kStart, "", t0));
  EXPECT_FALSE(c.take(batchMeta(1, 2), R"({"events":[{"millisecond_counter":0},{"millisecond_counter":1}]})", t0));
  EXPECT_FALSE(c.take(batchMeta(2, 0), R"({"events":[]})", t0));
  auto done = c.take(kEnd, "", t0 + std::chrono::seconds(2));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->seriesID, 7);
  EXPECT_EQ(done->filename, "/data/a.h5");
  EXPECT_EQ(done->exposureNanoseconds, 1000000000);
  EXPECT_EQ(done->batches, 2);
  EXPECT_EQ(done->events, 2);
  EXPECT_DOUBLE_EQ(done->seconds, 2.0);
  EXPECT_TRUE(done->problems.empty());
  EXPECT_FALSE(c.current());
  // Two events over two seconds give events_per_second=1. The megabytes figure lies between the
  // two matched ends and is left unchecked, as it depends on the message lengths.
  EXPECT_THAT(summaryLine(*done), testing::StartsWith("series 7 complete: file=/data/a.h5 exposure_ns=1000000000 "
                                                       "batches=2 events=2 seconds=2.000 events_per_second=1 "));
  EXPECT_THAT(summaryLine(*done), testing::EndsWith(" problems=0"));
}

TEST(SeriesChecker, FramingFaults) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> messages;  // before the end message
    std::vector<std::string> problems;
  };
  // Every case runs between a start and an end message. An unreadable data part yields one
  // problem, not two, because the count comparison is skipped without a count. In the last case
  // the summary belongs to the second series, which carries the complaint about the first.
  const Case cases[] = {
      {"skipped batch number",
       {{batchMeta(1, 0), R"({"events":[]})"}, {batchMeta(3, 0), R"({"events":[]})"}},
       {"batch 3 arrived, expected 2"}},
      {"count differs from the events",
       {{batchMeta(1, 2), R"({"events":[{"millisecond_counter":0}]})"}},
       {"batch 1 says 2 events, carries 1"}},
      {"data part not an event list", {{batchMeta(1, 0), "{}"}}, {"batch 1: data part is not an event list"}},
      {"second start", {{std::string(kStart), ""}}, {"series-start of series 7 before the end of series 7"}},
  };
  for (const auto& c : cases) {
    SeriesChecker checker;
    checker.take(kStart, "", Clock::now());
    for (const auto& [meta, data] : c.messages) checker.take(meta, data, Clock::now());
    auto done = checker.take(kEnd, "", Clock::now());
    ASSERT_TRUE(done) << c.name;
    // Compares whole lists, so an extra problem or a different order fails too.
    EXPECT_EQ(done->problems, c.problems) << c.name;
  }
}

// No start message is ever given, so all four complaints land in the stray list, in the order of
// the calls.
TEST(SeriesChecker, MessagesOutsideASeries) {
  SeriesChecker c;
  EXPECT_FALSE(c.take(batchMeta(1, 0), R"({"events":[]})", Clock::now()));
  EXPECT_FALSE(c.take(kEnd, "", Clock::now()));
  EXPECT_FALSE(c.take(R"({"type":"other"})", "", Clock::now()));
  EXPECT_FALSE(c.take("not json", "", Clock::now()));
  EXPECT_THAT(c.strayProblems(), ElementsAre("batch outside a series", "series-end outside a series",
                                             "unknown message type \"other\"",
                                             "meta part is not a JSON object: not json"));
}

}  // namespace
}  // namespace receive
