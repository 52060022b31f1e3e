#include "streamclient/series_assembler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace streamclient {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

std::string start(int id) {
  return R"({"config":{"ExposureTime":1000000000,"Filename":"/data/a.h5"},"series_id":)" + std::to_string(id) +
         R"(,"type":"series-start"})";
}
constexpr std::string_view kEnd = R"({"type":"series-end"})";

std::string batchMeta(int number, int count) {
  return R"({"batch_number":)" + std::to_string(number) + R"(,"event_count":)" + std::to_string(count) +
         R"(,"type":"events"})";
}

// {"events":[{"x":1,"millisecond_counter":0},{"x":2,"millisecond_counter":1},...]}
std::string events(int count) {
  std::string data = R"({"events":[)";
  for (int i = 0; i < count; ++i) {
    data += fmt::format(R"({}{{"x":{},"millisecond_counter":{}}})", i > 0 ? "," : "", i + 1, i);
  }
  return data + "]}";
}

struct Message {
  std::string meta;
  std::string data;
};

Message batch(int number, int count) { return {batchMeta(number, count), events(count)}; }

std::int64_t bytesOf(const std::vector<Message>& messages) {
  std::int64_t bytes = 0;
  for (const auto& m : messages) bytes += static_cast<std::int64_t>(m.meta.size() + m.data.size());
  return bytes;
}

// The event objects of a data part, or of the parts it was handed on in.
std::vector<std::string> eventObjects(std::string_view part, bool first) {
  std::vector<std::string> out;
  forEachEvent(part, first, [&](std::string_view e) { out.emplace_back(e); });
  return out;
}

struct Part {
  bool first;
  std::string bytes;
};

// Writes down each call as one line; what it wants of a batch and what it makes of one are set
// by the test.
class RecordingSink : public SeriesSink {
 public:
  std::vector<std::string> calls;
  std::vector<std::vector<Part>> parts;  // for each batch begun
  std::vector<SeriesSummary> ended;

  bool wantParts = true;
  std::function<BatchRead(std::int64_t carried)> read = [](std::int64_t) { return BatchRead{}; };
  std::function<void()> afterTaken;

  void seriesStarted(const SeriesSummary& series) override {
    calls.push_back(fmt::format("start {}", series.seriesID));
  }
  bool batchBegins(bool ofOpenSeries) override {
    calls.push_back(fmt::format("batch open={:d}", ofOpenSeries));
    parts.emplace_back();
    return wantParts;
  }
  void batchPart(std::string_view part, bool first) override {
    calls.push_back(fmt::format("part first={:d} {}", first, part));
    parts.back().push_back({first, std::string(part)});
  }
  BatchRead batchEnds(std::int64_t carried) override {
    calls.push_back(fmt::format("ends carried={}", carried));
    return read(carried);
  }
  void seriesEnded(const SeriesSummary& done) override {
    calls.push_back(fmt::format("end {} {} problems=[{}]", done.seriesID, done.complete() ? "complete" : "incomplete",
                                fmt::join(done.problems, "; ")));
    ended.push_back(done);
  }
  void strayProblem(const std::string& problem) override { calls.push_back("stray " + problem); }
  void messageTaken(bool batch, Clock::time_point /*now*/) override {
    calls.push_back(fmt::format("taken batch={:d}", batch));
    if (afterTaken) afterTaken();
  }
  void streamFaultTaken(Clock::time_point /*now*/) override { calls.push_back("fault taken"); }

  // The calls since the last look.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A sink and its assembler, fed messages as a ZMTP reader hands them on.
struct Receiving {
  RecordingSink sink;
  SeriesAssembler assembler{sink};

  // One whole message, its data part in pieces of `piece` bytes (0: in one piece).
  void feed(const Message& m, std::size_t piece = 0) {
    assembler.firstFrame(m.meta, true);
    const std::string_view data = m.data;
    const std::size_t size = piece == 0 ? std::max<std::size_t>(data.size(), 1) : piece;
    std::size_t at = 0;
    do {
      const auto next = data.substr(at, size);
      at += next.size();
      assembler.secondFrame(next, at == data.size());
    } while (at < data.size());
    assembler.messageEnd(0);
  }
  void feed(const std::vector<Message>& messages, std::size_t piece = 0) {
    for (const auto& m : messages) feed(m, piece);
  }
  // A message whose data part stops after its first `bytes` bytes.
  void begin(const Message& m, std::size_t bytes) {
    assembler.firstFrame(m.meta, true);
    if (bytes > 0) assembler.secondFrame(std::string_view(m.data).substr(0, bytes), false);
  }
};

std::vector<std::string> withoutParts(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (!c.starts_with("part ")) out.push_back(c);
  }
  return out;
}

const std::vector<Message> kSeries = {
    {start(4), ""}, batch(1, 2), batch(2, 200), batch(3, 1), {std::string(kEnd), ""},
};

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
