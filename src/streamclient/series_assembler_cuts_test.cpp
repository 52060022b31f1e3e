// The assembler where the stream breaks off: a batch cut in its data part, faults of the
// connection named once, a series cut short by the connection, the sink or the owner stopping.

#include <gtest/gtest.h>

#include "streamclient/series_assembler.h"
#include "streamclient/series_assembler_test.h"

namespace streamclient {
namespace {

using namespace assembler_testing;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

TEST(SeriesAssemblerCutOff, CutBatchCountsWhatWasRead) {
  const std::string why = "the peer sent a frame header with a reserved flag";
  const auto cut = batch(2, 3);
  // Up to the middle of its third event: two whole events came.
  const std::size_t secondEnd = cut.data.find('}', cut.data.find('}') + 1) + 1;
  const std::size_t came = secondEnd + 6;
  const struct {
    const char* name;
    bool wantParts;
    std::optional<std::int64_t> readOfCut;  // what the sink says it read of the cut batch
    std::int64_t events;                    // the series' events: 2 of batch 1 and those of the cut one
  } cases[] = {
      {"the sink read one of it", true, 1, 3},
      {"the sink reads none", true, std::nullopt, 4},
      {"the sink wants no parts", false, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiving r;
    r.sink.wantParts = c.wantParts;
    r.sink.read = [&](std::int64_t carried) {
      return carried >= 0 ? BatchRead{carried, std::nullopt} : BatchRead{c.readOfCut, std::nullopt};
    };
    const std::vector<Message> before = {{start(4), ""}, batch(1, 2)};
    r.feed(before);
    r.sink.take();
    r.begin(cut, came);
    if (c.wantParts) {
      EXPECT_THAT(r.sink.take(), ElementsAre("batch open=1", "part first=1 " + cut.data.substr(0, secondEnd)));
    } else {
      EXPECT_THAT(r.sink.take(), ElementsAre("batch open=1"));
    }
    r.assembler.streamFault(why);
    const std::string end = "end 4 incomplete problems=[cut short: " + why + "]";
    if (c.wantParts) {
      EXPECT_THAT(r.sink.take(), ElementsAre("ends carried=-1", end, "fault taken"));
    } else {
      EXPECT_THAT(r.sink.take(), ElementsAre(end, "fault taken"));
    }
    ASSERT_EQ(r.sink.ended.size(), 1u);
    const auto& done = r.sink.ended[0];
    EXPECT_EQ(done.batches, 2);
    EXPECT_EQ(done.events, c.events);
    EXPECT_EQ(done.bytes, bytesOf(before) + static_cast<std::int64_t>(cut.meta.size() + came));
    EXPECT_TRUE(done.cutShort);
    EXPECT_THAT(done.problems, ElementsAre("cut short: " + why));
    EXPECT_FALSE(r.assembler.checker().current());
  }
}

// A peer that fails the same way at every attempt to connect is named once, until a whole
// message shows the stream working again.
TEST(SeriesAssemblerCutOff, SameFaultIsToldOnceUntilAWholeMessage) {
  const std::string why = "the connection broke in the middle of a message";
  Receiving r;
  r.feed({start(4), ""});
  r.sink.take();
  r.assembler.streamFault(why);
  EXPECT_THAT(r.sink.take(), ElementsAre("end 4 incomplete problems=[cut short: " + why + "]", "fault taken"));
  r.assembler.streamFault(why);
  EXPECT_THAT(r.sink.take(), IsEmpty());
  r.begin({start(5), ""}, 0);  // a message begun is not a whole one
  r.assembler.streamFault(why);
  EXPECT_THAT(r.sink.take(), IsEmpty());
  EXPECT_THAT(r.assembler.checker().strayProblems(), IsEmpty());

  r.feed({start(5), ""});
  EXPECT_THAT(r.sink.take(), ElementsAre("start 5", "taken batch=0"));
  r.assembler.streamFault(why);
  EXPECT_THAT(r.sink.take(), ElementsAre("end 5 incomplete problems=[cut short: " + why + "]", "fault taken"));
}

TEST(SeriesAssemblerCutOff, FaultsOutsideASeriesAreStrayProblems) {
  Receiving r;
  r.assembler.streamFault("no ZMTP greeting");
  EXPECT_THAT(r.sink.take(), ElementsAre("stray no ZMTP greeting", "fault taken"));
  r.assembler.streamFault("no ZMTP greeting");
  EXPECT_THAT(r.sink.take(), IsEmpty());
  r.assembler.streamFault("the peer is a PUB socket");
  EXPECT_THAT(r.sink.take(), ElementsAre("stray the peer is a PUB socket", "fault taken"));
  r.assembler.streamFault("no ZMTP greeting");  // not the same as the last one
  EXPECT_THAT(r.sink.take(), ElementsAre("stray no ZMTP greeting", "fault taken"));
}

// Each way the open series ends without its series-end: what the sink is told, and what is given
// back.
TEST(SeriesAssemblerEnding, OpenSeriesCutShort) {
  const struct {
    const char* name;
    std::function<std::optional<SeriesSummary>(SeriesAssembler&)> end;
    std::vector<std::string> calls;
    std::vector<std::string> problems;
  } cases[] = {
      {"the connection is lost",
       [](SeriesAssembler& a) {
         a.connectionLost();
         return std::optional<SeriesSummary>();
       },
       {"end 4 incomplete problems=[cut short: the sender closed the connection before the series-end]"},
       {"cut short: the sender closed the connection before the series-end"}},
      {"the sink cuts it short",
       [](SeriesAssembler& a) {
         EXPECT_TRUE(a.cutShort("cut short: no space left on device"));
         return std::optional<SeriesSummary>();
       },
       {"end 4 incomplete problems=[cut short: no space left on device]"},
       {"cut short: no space left on device"}},
      {"the owner stops", [](SeriesAssembler& a) { return a.stop(); }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiving r;
    r.feed({{start(4), ""}, batch(1, 2)});
    r.sink.take();
    const auto given = c.end(r.assembler);
    EXPECT_THAT(r.sink.take(), ElementsAreArray(c.calls));
    ASSERT_EQ(r.sink.ended.size() + (given ? 1 : 0), 1u) << "the series is either told or given back";
    const auto& done = given ? *given : r.sink.ended[0];
    EXPECT_EQ(done.seriesID, 4);
    EXPECT_EQ(done.batches, 1);
    EXPECT_EQ(done.events, 2);
    EXPECT_TRUE(done.cutShort);
    EXPECT_EQ(done.problems, c.problems);
    EXPECT_FALSE(r.assembler.checker().current());
    // Nothing is open any more: the next batch is a stray one.
    r.feed(batch(2, 1));
    EXPECT_THAT(withoutParts(r.sink.take()),
                ElementsAre("batch open=0", "ends carried=1", "stray batch outside a series", "taken batch=1"));
  }
}

TEST(SeriesAssemblerEnding, NothingOpenNothingTold) {
  Receiving r;
  r.feed({{start(4), ""}, batch(1, 2), {std::string(kEnd), ""}});
  r.sink.take();
  r.assembler.connectionLost();
  EXPECT_FALSE(r.assembler.cutShort("cut short: no space left on device"));
  EXPECT_FALSE(r.assembler.stop());
  EXPECT_THAT(r.sink.take(), IsEmpty());
  EXPECT_THAT(r.assembler.checker().strayProblems(), IsEmpty());
}

TEST(SeriesAssemblerEnding, StopInTheMiddleOfABatchGivesItBack) {
  Receiving r;
  r.sink.read = [](std::int64_t carried) { return BatchRead{carried >= 0 ? carried : 1, std::nullopt}; };
  r.feed({{start(4), ""}, batch(1, 2)});
  const auto cut = batch(2, 3);
  r.begin(cut, cut.data.size() - 4);
  r.sink.take();
  const auto given = r.assembler.stop();
  EXPECT_THAT(r.sink.take(), ElementsAre("ends carried=-1"));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->batches, 2);
  EXPECT_EQ(given->events, 3);
  EXPECT_TRUE(given->cutShort);
  EXPECT_THAT(given->problems, IsEmpty());
}

// The sink cuts the series short once it has taken a batch (its output failed): the series ends
// there, and what follows is outside any series.
TEST(SeriesAssemblerEnding, SinkCutsShortAfterABatch) {
  Receiving r;
  r.feed({start(4), ""});
  bool cut = false;
  r.sink.afterTaken = [&] {
    if (cut) return;
    cut = true;
    EXPECT_TRUE(r.assembler.cutShort("cut short: no space left on device"));
  };
  r.feed(batch(1, 2));
  r.feed(batch(2, 1));
  r.feed({std::string(kEnd), ""});
  EXPECT_THAT(withoutParts(r.sink.calls),
              ElementsAre("start 4", "taken batch=0",                                                         //
                          "batch open=1", "ends carried=2", "taken batch=1",                                  //
                          "end 4 incomplete problems=[cut short: no space left on device]",                   //
                          "batch open=0", "ends carried=1", "stray batch outside a series", "taken batch=1",  //
                          "taken batch=0"));
  ASSERT_EQ(r.sink.ended.size(), 1u);
  EXPECT_EQ(r.sink.ended[0].batches, 1);
  EXPECT_EQ(r.sink.ended[0].events, 2);
}

}  // namespace
}  // namespace streamclient
