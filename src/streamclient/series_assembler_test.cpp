// The assembler on whole messages: a series in order however its data parts are cut, what the
// sink reads of each batch, and batches outside a series.

#include "streamclient/series_assembler.h"

#include <gtest/gtest.h>

#include "streamclient/series_assembler_test.h"

namespace streamclient {
namespace {

using namespace assembler_testing;
using testing::ElementsAre;

TEST(SeriesAssemblerSeries, WholeSeriesInOrder) {
  Receiving r;
  r.feed(kSeries);
  EXPECT_THAT(r.sink.calls, ElementsAre("start 4", "taken batch=0",                                         //
                                        "batch open=1", "part first=1 " + events(2), "ends carried=2",      //
                                        "taken batch=1",                                                    //
                                        "batch open=1", "part first=1 " + events(200), "ends carried=200",  //
                                        "taken batch=1",                                                    //
                                        "batch open=1", "part first=1 " + events(1), "ends carried=1",      //
                                        "taken batch=1",                                                    //
                                        "end 4 complete problems=[]", "taken batch=0"));
  ASSERT_EQ(r.sink.ended.size(), 1u);
  const auto& done = r.sink.ended[0];
  EXPECT_EQ(done.seriesID, 4);
  EXPECT_EQ(done.filename, "/data/a.h5");
  EXPECT_EQ(done.exposureNanoseconds, 1000000000);
  EXPECT_EQ(done.batches, 3);
  EXPECT_EQ(done.events, 203);
  EXPECT_EQ(done.bytes, bytesOf(kSeries));
  EXPECT_FALSE(done.cutShort);
  EXPECT_FALSE(r.assembler.checker().current());
}

// However the network cuts a data part, the sink gets parts of whole events that add up to it.
TEST(SeriesAssemblerSeries, DataPartCutAnywhere) {
  Receiving whole;
  whole.feed(kSeries);
  ASSERT_EQ(whole.sink.ended.size(), 1u);
  const auto& expected = whole.sink.ended[0];

  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(fmt::format("pieces of {} bytes", piece));
    Receiving r;
    r.feed(kSeries, piece);
    EXPECT_EQ(withoutParts(r.sink.calls), withoutParts(whole.sink.calls));

    ASSERT_EQ(r.sink.parts.size(), 3u);
    for (std::size_t b = 0; b < 3; ++b) {
      const std::string& data = kSeries[b + 1].data;
      std::string joined;
      std::vector<std::string> got;
      for (std::size_t i = 0; i < r.sink.parts[b].size(); ++i) {
        const auto& part = r.sink.parts[b][i];
        EXPECT_EQ(part.first, i == 0) << "batch " << b + 1 << " part " << i;
        EXPECT_TRUE(part.bytes.ends_with('}')) << "batch " << b + 1 << " part " << i << ": " << part.bytes;
        joined += part.bytes;
        for (auto& e : eventObjects(part.bytes, part.first)) got.push_back(std::move(e));
      }
      EXPECT_EQ(joined, data) << "batch " << b + 1;
      EXPECT_EQ(got, eventObjects(data, true)) << "batch " << b + 1;
    }

    ASSERT_EQ(r.sink.ended.size(), 1u);
    const auto& done = r.sink.ended[0];
    EXPECT_EQ(done.batches, expected.batches);
    EXPECT_EQ(done.events, expected.events);
    EXPECT_EQ(done.bytes, expected.bytes);
    EXPECT_EQ(done.problems, expected.problems);
    EXPECT_TRUE(done.complete());
  }
  // Pieces of 1 byte hand on each event on its own; the data part need not come whole.
  Receiving bytewise;
  bytewise.feed(kSeries, 1);
  EXPECT_EQ(bytewise.sink.parts[1].size(), 201u);
}

TEST(SeriesAssemblerSeries, SecondStartEndsTheFirstBeforeItOpens) {
  Receiving r;
  r.feed({{start(4), ""}, batch(1, 2)});
  r.sink.take();
  r.feed({start(5), ""});
  EXPECT_THAT(r.sink.take(),
              ElementsAre("end 4 incomplete problems=[cut short: series-start of series 5 before its series-end]",
                          "start 5", "taken batch=0"));
  ASSERT_EQ(r.sink.ended.size(), 1u);
  EXPECT_EQ(r.sink.ended[0].batches, 1);
  EXPECT_EQ(r.sink.ended[0].events, 2);
  EXPECT_TRUE(r.sink.ended[0].cutShort);
  r.feed({{batchMeta(1, 0), events(0)}, {std::string(kEnd), ""}});
  EXPECT_THAT(withoutParts(r.sink.take()), ElementsAre("batch open=1", "ends carried=0", "taken batch=1",
                                                       "end 5 complete problems=[]", "taken batch=0"));
}

// What the sink makes of a batch is what the series counts, and its faults are the series' own.
TEST(SeriesAssemblerSink, TheSeriesCountsWhatTheSinkRead) {
  const std::string fault = "batch 2: event 3 without a millisecond_counter";
  const struct {
    const char* name;
    bool wantParts;
    std::function<BatchRead(std::int64_t)> read;
    std::int64_t events;
    std::vector<std::string> problems;
  } cases[] = {
      {"reads every event", true, [](std::int64_t n) { return BatchRead{n, std::nullopt}; }, 202, {}},
      {"reads none: the carried events count", true, [](std::int64_t) { return BatchRead{}; }, 202, {}},
      {"wants no parts", false, nullptr, 202, {}},
      {"reads one fewer of each", true, [](std::int64_t n) { return BatchRead{n - 1, std::nullopt}; }, 200, {}},
      {"finds a fault",
       true,
       [&](std::int64_t n) { return BatchRead{n, n == 200 ? std::optional<std::string>(fault) : std::nullopt}; },
       202,
       {fault}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiving r;
    r.sink.wantParts = c.wantParts;
    if (c.read) r.sink.read = c.read;
    r.feed({{start(4), ""}, batch(1, 2), batch(2, 200), {std::string(kEnd), ""}});

    int begun = 0;
    int parts = 0;
    int ends = 0;
    for (const auto& call : r.sink.calls) {
      begun += call.starts_with("batch open=1") ? 1 : 0;
      parts += call.starts_with("part ") ? 1 : 0;
      ends += call.starts_with("ends ") ? 1 : 0;
    }
    EXPECT_EQ(begun, 2);
    EXPECT_EQ(parts, c.wantParts ? 2 : 0);
    EXPECT_EQ(ends, c.wantParts ? 2 : 0);
    ASSERT_EQ(r.sink.ended.size(), 1u);
    EXPECT_EQ(r.sink.ended[0].batches, 2);
    EXPECT_EQ(r.sink.ended[0].events, c.events);
    EXPECT_EQ(r.sink.ended[0].problems, c.problems);
    EXPECT_FALSE(r.sink.ended[0].cutShort);
  }
}

// A sink that counts the events itself gives the count the checker holds against the batch's
// word (the assembler counts nothing then); the data part's outer shape is still checked.
TEST(SeriesAssemblerSink, ASinkThatCountsGivesWhatTheBatchCarries) {
  const struct {
    const char* name;
    std::int64_t miscount;  // of the second batch
    bool cutClosing;        // its data part without the list's closing brace
    std::vector<std::string> problems;
  } cases[] = {
      {"counts as the batches say", 0, false, {}},
      {"counts one fewer", -1, false, {"batch 2 says 200 events, carries 199"}},
      {"a data part that is no list", 0, true, {"batch 2: data part is not an event list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiving r;
    r.sink.counts = true;
    const std::int64_t counts[] = {2, 200 + c.miscount};
    std::size_t call = 0;
    r.sink.read = [&](std::int64_t carried) {
      EXPECT_EQ(carried, -1);
      const std::int64_t n = counts[call++];
      return BatchRead{n, std::nullopt, n};
    };
    auto second = batch(2, 200);
    if (c.cutClosing) second.data.pop_back();
    r.feed({{start(4), ""}, batch(1, 2), second, {std::string(kEnd), ""}});
    ASSERT_EQ(r.sink.ended.size(), 1u);
    EXPECT_EQ(r.sink.ended[0].events, 202 + c.miscount);
    EXPECT_EQ(r.sink.ended[0].problems, c.problems);
  }
}

TEST(SeriesAssemblerStray, BatchesOutsideASeriesAreOneStrayProblem) {
  Receiving r;
  r.feed(batch(1, 2));
  EXPECT_THAT(r.sink.take(), ElementsAre("batch open=0", "part first=1 " + events(2), "ends carried=2",
                                         "stray batch outside a series", "taken batch=1"));
  r.feed(batch(2, 1));
  EXPECT_THAT(r.sink.take(),
              ElementsAre("batch open=0", "part first=1 " + events(1), "ends carried=1", "taken batch=1"));
  r.feed({std::string(kEnd), ""});
  EXPECT_THAT(r.sink.take(), ElementsAre("taken batch=0"));
  r.feed({{start(4), ""}, batch(1, 1)});
  EXPECT_THAT(withoutParts(r.sink.take()),
              ElementsAre("start 4", "taken batch=0", "batch open=1", "ends carried=1", "taken batch=1"));
}

// A sink that took the parts of a batch is told where it ends, even when it is cut off outside a
// series: it may hold what it read of them.
TEST(SeriesAssemblerStray, CutOffBatchOutsideASeriesIsClosed) {
  Receiving r;
  const auto cut = batch(1, 3);
  r.begin(cut, cut.data.size() / 2);
  r.sink.take();
  r.assembler.streamFault("the stream broke");
  EXPECT_THAT(r.sink.take(), ElementsAre("ends carried=-1", "stray the stream broke", "fault taken"));
}

// A batch cut off by a fault of the stream counts, with what was read of it.
}  // namespace
}  // namespace streamclient
