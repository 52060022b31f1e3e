#include "streamclient/series_checker.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "streamclient/test_messages.h"

namespace streamclient {
namespace {

using testing::ElementsAre;

using stream_messages::batchMeta;
using stream_messages::kEnd;
using stream_messages::start;

const std::string kStart = start(7);

TEST(CountEvents, CountsFlatEventObjects) {
  EXPECT_EQ(countEvents(R"({"events":[]})"), 0);
  EXPECT_EQ(countEvents(R"({"events":[{"millisecond_counter":0}]})"), 1);
  EXPECT_EQ(countEvents(R"({"events":[{"channel":1,"millisecond_counter":0},{"millisecond_counter":2}]})"), 2);
  EXPECT_EQ(countEvents(R"({"evts":[]})"), std::nullopt);
  // Lengths around the 8-byte steps of the count.
  for (int n = 0; n < 20; ++n) {
    std::string data = R"({"events":[)";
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
  EXPECT_THAT(summaryLine(*done), testing::StartsWith("series 7 complete: file=/data/a.h5 exposure_ns=1000000000 "
                                                      "batches=2 events=2 seconds=2.000 events_per_second=1 "));
  EXPECT_THAT(summaryLine(*done), testing::EndsWith(" problems=0"));
}

TEST(CountEvents, BlanksBetweenTokens) {
  EXPECT_EQ(countEvents(" { \"events\" : [ ] } \n"), 0);
  EXPECT_EQ(countEvents("{\n  \"events\": [\n    {\"x\": 1, \"millisecond_counter\": 0},\n    {\"x\": 2, "
                        "\"millisecond_counter\": 0}\n  ]\n}\n"),
            2);
  EXPECT_EQ(countEvents(R"({"eve nts":[]})"), std::nullopt);  // a blank inside the key is another key
  EXPECT_EQ(countEvents(R"({"events":[] )"), std::nullopt);
  // Cut anywhere, blanks and all.
  const std::string data = R"( {"events" :[ {"x":1}, {"x":2} ] } )";
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    EventCounter counter;
    counter.add(std::string_view(data).substr(0, cut));
    counter.add(std::string_view(data).substr(cut));
    EXPECT_EQ(counter.count(), 2) << cut;
  }
}

// One message of a test stream: its meta part, its data part, and how many frames it came in.
struct Message {
  std::string meta;
  std::string data;
  int frames = 2;
};

// Runs the messages through a checker; gives the summaries of the series they ended.
std::vector<SeriesSummary> run(SeriesChecker& checker, const std::vector<Message>& messages) {
  std::vector<SeriesSummary> ended;
  for (const auto& m : messages) {
    DataPart data{static_cast<std::int64_t>(m.data.size()), countEvents(m.data), std::nullopt, m.frames};
    if (m.frames == 1) data = DataPart{0, std::nullopt, std::nullopt, 1};
    if (auto done = checker.take(m.meta, data, Clock::now())) ended.push_back(std::move(*done));
  }
  return ended;
}

// Each fault of the batch numbers is one complaint, whatever follows it; the batches are all
// counted.
TEST(SeriesChecker, BatchNumberFaultsGiveOneComplaintEach) {
  struct Case {
    const char* name;
    std::vector<int> numbers;  // batch numbers as they arrive; 0: none
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"in order", {1, 2, 3}, {}},
      {"one lost", {1, 2, 4, 5, 6}, {"batch 3 missing"}},
      {"several lost", {1, 5, 6, 7}, {"batches 2 to 4 missing"}},
      {"first lost", {2, 3}, {"batch 1 missing"}},
      {"two gaps", {1, 3, 6}, {"batch 2 missing", "batches 4 to 5 missing"}},
      {"duplicate", {1, 2, 2, 3, 4}, {"batch 2 twice"}},
      {"old one again", {1, 2, 3, 1, 4}, {"batch 1 twice"}},
      {"swapped", {1, 3, 2, 4, 5}, {"batch 2 out of order, after batch 3"}},
      {"late from a gap", {1, 5, 3, 6}, {"batch 3 out of order, after batch 5", "batch 2 missing", "batch 4 missing"}},
      {"no number", {1, 0, 2, 3}, {"batch without a valid batch_number"}},
      {"number zero", {1, -1, 2}, {"batch without a valid batch_number"}},
  };
  for (const auto& c : cases) {
    SeriesChecker checker;
    std::vector<Message> messages{{start(7), ""}};
    for (const int n : c.numbers) {
      const std::string meta = n == 0    ? std::string(R"({"event_count":0,"type":"events"})")
                               : n == -1 ? batchMeta(0, 0)
                                         : batchMeta(n, 0);
      messages.push_back({meta, R"({"events":[]})"});
    }
    messages.push_back({std::string(kEnd), ""});
    const auto ended = run(checker, messages);
    ASSERT_EQ(ended.size(), 1u) << c.name;
    EXPECT_EQ(ended[0].problems, c.problems) << c.name;
    EXPECT_EQ(ended[0].batches, static_cast<std::int64_t>(c.numbers.size())) << c.name;
    EXPECT_EQ(ended[0].complete(), c.problems.empty()) << c.name;
    EXPECT_TRUE(checker.strayProblems().empty()) << c.name;
  }
}

// Faults of a series' start and end, and of a message's frames: one complaint each, on the series
// it belongs to; a series left open is cut short with its own complaint, and the next one is clean.
TEST(SeriesChecker, SeriesFaultsGiveOneComplaintEach) {
  struct Ended {
    std::int64_t id;
    bool cutShort;
    std::vector<std::string> problems;
  };
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<Ended> ended;
    std::vector<std::string> stray;
  };
  const std::string events = R"({"events":[{"millisecond_counter":0}]})";
  const Case cases[] = {
      {"missing start",
       {{batchMeta(1, 1), events}, {batchMeta(2, 1), events}, {std::string(kEnd), ""}},
       {},
       {"batch outside a series"}},
      {"end without start", {{std::string(kEnd), ""}}, {}, {"series-end outside a series"}},
      {"two runs without start",
       {{batchMeta(1, 1), events}, {std::string(kEnd), ""}, {std::string(kEnd), ""}},
       {},
       {"batch outside a series", "series-end outside a series"}},
      {"start while open",
       {{start(7), ""},
        {batchMeta(1, 1), events},
        {batchMeta(3, 1), events},
        {start(8), ""},
        {batchMeta(1, 1), events},
        {std::string(kEnd), ""}},
       {{7, true, {"batch 2 missing", "cut short: series-start of series 8 before its series-end"}}, {8, false, {}}},
       {}},
      {"start as one frame",
       {{start(7), "", 1}, {batchMeta(1, 1), events}, {std::string(kEnd), ""}},
       {{7, false, {"message with one frame (98 bytes): " + start(7).substr(0, 80)}}},
       {}},
      {"start without its fields",
       {{R"({"type":"series-start"})", ""}, {std::string(kEnd), ""}},
       {{0, false, {"series-start without series_id, config.Filename, config.ExposureTime"}}},
       {}},
      {"start with a data part",
       {{start(7), "x"}, {std::string(kEnd), ""}},
       {{7, false, {"series-start message with a data part"}}},
       {}},
      {"batch as one frame",
       {{start(7), ""}, {batchMeta(1, 1), "", 1}, {batchMeta(2, 1), events}, {std::string(kEnd), ""}},
       {{7, false, {"message with one frame (50 bytes): " + batchMeta(1, 1)}}},
       {}},
      {"batch in three frames",
       {{start(7), ""}, {batchMeta(1, 1), events, 3}, {std::string(kEnd), ""}},
       {{7, false, {"message with 3 frames: " + batchMeta(1, 1)}}},
       {}},
      {"count differs from the events",
       {{start(7), ""}, {batchMeta(1, 2), events}, {std::string(kEnd), ""}},
       {{7, false, {"batch 1 says 2 events, carries 1"}}},
       {}},
      {"data part not an event list",
       {{start(7), ""}, {batchMeta(1, 0), "{}"}, {std::string(kEnd), ""}},
       {{7, false, {"batch 1: data part is not an event list"}}},
       {}},
      {"end with a data part",
       {{start(7), ""}, {std::string(kEnd), "x"}},
       {{7, false, {"series-end message with a data part"}}},
       {}},
  };
  for (const auto& c : cases) {
    SeriesChecker checker;
    const auto ended = run(checker, c.messages);
    ASSERT_EQ(ended.size(), c.ended.size()) << c.name;
    for (std::size_t i = 0; i < ended.size(); ++i) {
      EXPECT_EQ(ended[i].seriesID, c.ended[i].id) << c.name;
      EXPECT_EQ(ended[i].cutShort, c.ended[i].cutShort) << c.name;
      EXPECT_EQ(ended[i].problems, c.ended[i].problems) << c.name;
    }
    EXPECT_EQ(checker.strayProblems(), c.stray) << c.name;
    EXPECT_FALSE(checker.current()) << c.name;
  }
}

TEST(SeriesChecker, CutShortCountsWhatCame) {
  SeriesChecker c;
  run(c, {{start(7), ""}, {batchMeta(1, 1), R"({"events":[{"millisecond_counter":0}]})"}});
  c.takeCutBatch(batchMeta(3, 5), 100, 2);
  const auto done = c.cutShort("cut short: the sender went away", Clock::now());
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->cutShort);
  EXPECT_FALSE(done->complete());
  EXPECT_EQ(done->batches, 2);
  EXPECT_EQ(done->events, 3);
  EXPECT_THAT(done->problems, ElementsAre("batch 2 missing", "cut short: the sender went away"));
  EXPECT_THAT(summaryLine(*done), testing::StartsWith("series 7 cut short: file=/data/a.h5 "));
  EXPECT_THAT(summaryLine(*done), testing::EndsWith(" problems=2"));
  EXPECT_FALSE(c.cutShort("again", Clock::now())) << "no series is open any more";
  // The next series starts clean.
  const auto next = run(c, {{start(8), ""}, {batchMeta(1, 0), R"({"events":[]})"}, {std::string(kEnd), ""}});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].complete());
  EXPECT_EQ(next[0].batches, 1);
}

// The events the products read are what the series counts, so that the summary and the file agree.
TEST(SeriesChecker, CountsTheEventsRead) {
  SeriesChecker c;
  run(c, {{start(7), ""}});
  c.take(batchMeta(1, 3), DataPart{40, 3, 1, 2}, Clock::now());
  c.take(batchMeta(2, 2), DataPart{40, 2, std::nullopt, 2}, Clock::now());
  ASSERT_TRUE(c.current());
  EXPECT_EQ(c.current()->events, 3);
}

TEST(SeriesChecker, MetaWithBlanks) {
  SeriesChecker c;
  const auto ended = run(
      c,
      {{R"({ "config" : { "ExposureTime" : 5, "Filename" : "/x.h5" }, "series_id" : 3, "type" : "series-start" })", ""},
       {R"({"batch_number": 1, "event_count": 2, "type": "events"})",
        R"({ "events" : [ {"x": 1, "millisecond_counter": 0}, {"x": 2, "millisecond_counter": 0} ] })"},
       {"{\n  \"type\": \"series-end\"\n}\n", ""}});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].problems, std::vector<std::string>{});
  EXPECT_EQ(ended[0].seriesID, 3);
  EXPECT_EQ(ended[0].exposureNanoseconds, 5);
  EXPECT_EQ(ended[0].events, 2);
  EXPECT_TRUE(ended[0].complete());
}

TEST(SeriesChecker, MessagesOutsideASeries) {
  SeriesChecker c;
  EXPECT_FALSE(c.take(R"({"type":"other"})", "", Clock::now()));
  EXPECT_FALSE(c.take("not json", "", Clock::now()));
  EXPECT_THAT(c.strayProblems(),
              ElementsAre("unknown message type \"other\"", "meta part is not a JSON object: not json"));
}

// Whatever a sender writes into a file name, an error text or a meta part, the summary and every
// complaint stay one line each, with no byte that a terminal would act on: a file name that
// forges a second summary line is shown escaped in the first. The summary keeps the name as it
// came, for the file.
TEST(SeriesChecker, TextFromTheStreamIsEscapedInTheSummaryAndComplaints) {
  const std::string twoEvents = R"({"events":[{"millisecond_counter":0},{"millisecond_counter":1}]})";
  // In the JSON: \n and \u001b, a newline and an escape once read.
  const std::string forged = R"(/run.h5\nseries 7 complete: file=/x.h5 problems=0\u001b[2J)";
  const std::string startForged =
      R"({"config":{"ExposureTime":1000000000,"Filename":")" + forged + R"("},"series_id":7,"type":"series-start"})";
  const std::string endFailed =
      R"({"batches":1,"ended":"failed","error":"disk\nseries 8 complete:\u001b]0;t\u0007","events":2,)"
      R"("not_delivered":0,"series_id":7,"type":"series-end"})";
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string summaryFile;  // the summary line's file= field
    std::vector<std::string> problems;
    std::vector<std::string> stray;
  };
  const Case cases[] = {
      {"a file name with a newline and an escape",
       {{startForged, ""}, {batchMeta(1, 2), twoEvents}, {std::string(kEnd), ""}},
       R"(/run.h5\nseries 7 complete: file=/x.h5 problems=0\x1b[2J)",
       {},
       {}},
      {"a series-end error with a newline and escapes",
       {{start(7), ""}, {batchMeta(1, 2), twoEvents}, {endFailed, ""}},
       "/data/a.h5",
       {R"(the series ended with an error: disk\nseries 8 complete:\x1b]0;t\x07)"},
       {}},
      {"a meta part that is not JSON",
       {{"junk\n\x1b[31mred", ""}, {start(7), ""}, {std::string(kEnd), ""}},
       "/data/a.h5",
       {},
       {R"(meta part is not a JSON object: junk\n\x1b[31mred)"}},
      {"a one-frame batch with a newline among its blanks",
       {{start(7), ""},
        {"{\"type\":\"events\",\n\"batch_number\":1,\"event_count\":0}", "", 1},
        {std::string(kEnd), ""}},
       "/data/a.h5",
       {R"(message with one frame (51 bytes): {"type":"events",\n"batch_number":1,"event_count":0})"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeriesChecker checker;
    const auto ended = run(checker, c.messages);
    ASSERT_EQ(ended.size(), 1u);
    const auto line = summaryLine(ended[0]);
    EXPECT_THAT(line, testing::HasSubstr(" file=" + c.summaryFile + " exposure_ns="));
    EXPECT_EQ(ended[0].problems, c.problems);
    EXPECT_EQ(checker.strayProblems(), c.stray);
    for (const auto& text : [&] {
           auto all = ended[0].problems;
           all.insert(all.end(), c.stray.begin(), c.stray.end());
           all.push_back(line);
           return all;
         }()) {
      EXPECT_EQ(text.find_first_of("\n\r\x1b\x07"), std::string::npos) << text;
    }
  }
  // The name itself is kept as it came: the file gets it, or refuses it.
  SeriesChecker checker;
  const auto ended = run(checker, {{startForged, ""}, {std::string(kEnd), ""}});
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].filename, "/run.h5\nseries 7 complete: file=/x.h5 problems=0\x1b[2J");
}

// The service's series-end carries its account of the series; the checker holds it against what
// arrived. A sender without an account is judged by the framing alone.
TEST(SeriesChecker, SeriesEndAccountIsCheckedAgainstWhatArrived) {
  const std::string twoEvents = R"({"events":[{"millisecond_counter":0},{"millisecond_counter":1}]})";
  const auto end = [](const std::string& account) { return "{" + account + R"("type":"series-end"})"; };
  struct Case {
    const char* name;
    std::string end;
    std::vector<std::string> problems;
    std::optional<std::string> ended;  // the account read, where one was
    std::string word = "incomplete";   // the summary's
  };
  const Case cases[] = {
      {"no account", std::string(kEnd), {}, std::nullopt, "complete"},
      {"completed, all arrived",
       end(R"("batches":1,"ended":"completed","events":2,"not_delivered":0,"series_id":7,)"),
       {},
       "completed",
       "complete"},
      {"stopped, all arrived",
       end(R"("batches":1,"ended":"stopped","events":2,"not_delivered":0,"series_id":7,)"),
       {},
       "stopped",
       "stopped"},
      {"failed without an error's text",
       end(R"("batches":1,"ended":"failed","events":2,"not_delivered":0,"series_id":7,)"),
       {},
       "failed",
       "failed"},
      {"events not delivered",
       end(R"("batches":3,"ended":"stopped","error":"receiver stalled: 5 events not sent","events":7,)"
           R"("not_delivered":5,"series_id":7,)"),
       {"the service could not deliver 5 events",
        "the service sent 3 batches with 7 events, 1 batches with 2 events arrived",
        "the series ended with an error: receiver stalled: 5 events not sent"},
       "stopped",
       "failed"},
      {"a batch lost on the way",
       end(R"("batches":2,"ended":"completed","events":4,"not_delivered":0,"series_id":7,)"),
       {"the service sent 2 batches with 4 events, 1 batches with 2 events arrived"},
       "completed"},
      {"failed",
       end(R"("batches":1,"ended":"failed","error":"cannot read from device","events":2,"not_delivered":0,)"
           R"("series_id":7,)"),
       {"the series ended with an error: cannot read from device"},
       "failed",
       "failed"},
      {"another series' end",
       end(R"("batches":1,"ended":"completed","events":2,"not_delivered":0,"series_id":8,)"),
       {"series-end of series 8"},
       "completed"},
      {"unreadable account",
       end(R"("batches":"one","ended":"completed","events":2,"not_delivered":0,)"),
       {"series-end with an account that cannot be read"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeriesChecker checker;
    const auto ended = run(checker, {{std::string(kStart), ""}, {batchMeta(1, 2), twoEvents}, {c.end, ""}});
    ASSERT_EQ(ended.size(), 1u);
    const auto& s = ended[0];
    EXPECT_EQ(s.problems, c.problems);
    EXPECT_EQ(s.complete(), c.problems.empty());
    EXPECT_EQ(s.account ? std::optional<std::string>(s.account->ended) : std::nullopt, c.ended);
    EXPECT_EQ(summaryWord(s), c.word);
    EXPECT_THAT(summaryLine(s), testing::StartsWith("series 7 " + c.word + ": file="));
  }
}

// However many faults a sender makes, a series lists a bounded number of them, then one line
// with the count of the rest; so do the problems outside any series.
TEST(SeriesChecker, ProblemListsAreBounded) {
  SeriesChecker checker;
  std::vector<Message> flood = {{std::string(kStart), ""}};
  for (int i = 0; i < 1000; ++i) flood.push_back({batchMeta(1, 0), R"({"events":[]})"});
  flood.push_back({std::string(kEnd), ""});
  const auto ended = run(checker, flood);
  ASSERT_EQ(ended.size(), 1u);
  const auto& s = ended[0];
  ASSERT_EQ(s.problems.size(), kMaxListedProblems + 1);
  EXPECT_EQ(s.problems.front(), "batch 1 twice");
  EXPECT_EQ(s.problems.back(), fmt::format("and {} more problems", 999 - kMaxListedProblems));
  EXPECT_EQ(s.problemCount(), 999);
  EXPECT_THAT(summaryLine(s), testing::EndsWith(" problems=999"));

  std::vector<Message> strays;
  for (int i = 0; i < 1000; ++i) strays.push_back({R"({"type":"nonsense"})", ""});
  (void)run(checker, strays);
  EXPECT_EQ(checker.strayProblems().size(), kMaxListedProblems);
  EXPECT_EQ(checker.unlistedStrayProblems(), 1000 - static_cast<std::int64_t>(kMaxListedProblems));
}

}  // namespace
}  // namespace streamclient
