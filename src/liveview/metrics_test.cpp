/*
 * Checks the text of a scrape and the counting behind it. The first two tests render totals
 * through render() and linesOf(), so a figure has to match a whole line: name, labels and value.
 * The other two build a series with summary() and check its outcome, or how it adds to the totals
 * while open and after its end, without rendering.
 */
#include "liveview/metrics.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace liveview {
namespace {

using testing::Contains;

// Whole lines tell 1 from 11: a search in the full text would also find
// "morv_receive_series_running 1" in a line that ends in 11.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> render(const ReceiveTotals& totals) {
  auto text = renderMetrics(totals, "0.0.1+git1.abc");
  // EXPECT, since ASSERT returns without a value and cannot stand in a function that has one to
  // return. After an error the empty list below makes the callers' Contains fail instead of
  // reading a text that is not there.
  EXPECT_TRUE(text) << text.error().text();
  return text ? linesOf(*text) : std::vector<std::string>{};
}

// Every figure under its name and labels, with distinct values so that none stands for another.
TEST(ReceiveMetrics, RendersEveryTotalUnderItsName) {
  ReceiveTotals t;
  t.series = {11, 12, 13, 14, 15};
  // An index into the outcomes, counted from 0: 2 is failed, so that gauge is 1 below and the
  // other four are 0.
  t.lastOutcome = 2;
  t.running = true;
  t.batches = 21;
  t.events = 22;
  t.streamBytes = 23;
  t.faults = 24;
  t.seriesFileBytes = 25;
  t.imageBytes = 26;
  // Beyond 32 bits (4294967295 at most), so a narrowed figure, or one written with an exponent,
  // would not match.
  t.eventsOutBytes = 27'000'000'000;
  const auto lines = render(t);
  for (const char* line : {
           R"(morv_receive_build_info{version="0.0.1+git1.abc"} 1)",
           R"(morv_receive_series_total{outcome="complete"} 11)",
           R"(morv_receive_series_total{outcome="stopped"} 12)",
           R"(morv_receive_series_total{outcome="failed"} 13)",
           R"(morv_receive_series_total{outcome="incomplete"} 14)",
           R"(morv_receive_series_total{outcome="cut_short"} 15)",
           R"(morv_receive_last_series{outcome="complete"} 0)",
           R"(morv_receive_last_series{outcome="stopped"} 0)",
           R"(morv_receive_last_series{outcome="failed"} 1)",
           R"(morv_receive_last_series{outcome="incomplete"} 0)",
           R"(morv_receive_last_series{outcome="cut_short"} 0)",
           "morv_receive_series_running 1",
           "morv_receive_batches_total 21",
           "morv_receive_events_total 22",
           "morv_receive_stream_bytes_total 23",
           "morv_receive_faults_total 24",
           R"(morv_receive_written_bytes_total{output="series_file"} 25)",
           R"(morv_receive_written_bytes_total{output="images"} 26)",
           R"(morv_receive_written_bytes_total{output="events_out"} 27000000000)",
           "# TYPE morv_receive_series_total counter",
           "# TYPE morv_receive_last_series gauge",
           "# TYPE morv_receive_faults_total counter",
           "# TYPE morv_receive_series_running gauge",
           "# TYPE process_start_time_seconds gauge",
       }) {
    EXPECT_THAT(lines, Contains(line));
  }
}

// Before the first series ends no outcome is the last one: no alert on the last series fires.
TEST(ReceiveMetrics, NoLastOutcomeBeforeTheFirstSeriesEnds) {
  const auto lines = render(ReceiveTotals{});
  for (const auto outcome : kOutcomes) {
    // fmt writes a doubled brace as a single one: {{outcome=\"{}\"}} becomes {outcome="complete"}.
    const auto last = fmt::format("morv_receive_last_series{{outcome=\"{}\"}} 0", outcome);
    const auto total = fmt::format("morv_receive_series_total{{outcome=\"{}\"}} 0", outcome);
    EXPECT_THAT(lines, Contains(last));
    EXPECT_THAT(lines, Contains(total));
  }
  EXPECT_THAT(lines, Contains("morv_receive_series_running 0"));
}

streamclient::SeriesSummary summary(bool cutShort, std::vector<std::string> problems, std::string ended,
                                    std::string error = {}) {
  streamclient::SeriesSummary s;
  s.cutShort = cutShort;
  s.problems = std::move(problems);
  // With an empty `ended` the account stays unset, and `error` is dropped.
  if (!ended.empty()) {
    s.account = types::SeriesAccount{};
    s.account->ended = std::move(ended);
    s.account->error = std::move(error);
  }
  return s;
}

// Each of the summary's words is an outcome of its own, its name the word as a label.
TEST(ReceiveMetrics, EachSummaryWordIsAnOutcome) {
  struct Case {
    streamclient::SeriesSummary series;
    std::string_view outcome;
  };
  // The cases also fix which word wins: an error turns completed into failed, a problem outranks
  // stopped, and cut short outranks the problems listed with it.
  const Case cases[] = {
      {summary(false, {}, "completed"), "complete"},
      {summary(false, {}, ""), "complete"},  // a sender without an account
      {summary(false, {}, "stopped"), "stopped"},
      {summary(false, {}, "failed"), "failed"},
      {summary(false, {}, "completed", "cannot read from device"), "failed"},
      {summary(false, {"batch 3 missing"}, "completed"), "incomplete"},
      {summary(false, {"batch 3 missing"}, "stopped"), "incomplete"},
      {summary(true, {}, ""), "cut_short"},
      {summary(true, {"cut short: the sender closed the connection"}, ""), "cut_short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(streamclient::summaryWord(c.series));
    EXPECT_EQ(kOutcomes[outcomeOf(c.series)], c.outcome);
  }
}

// The open series counts in the totals as far as it came, and once it ends it counts once.
TEST(ReceiveMetrics, TheOpenSeriesCountsOnce) {
  auto open = summary(false, {"batch 2 missing"}, "");
  open.batches = 3;
  open.events = 300;
  open.bytes = 3000;
  ReceiveTotals t;
  t.batches = 1;
  t.events = 100;
  t.faults = 2;
  // t itself has to stay as it was: ended() below starts from 1 batch again and arrives at 4,
  // where a change kept here would give 7.
  const auto running = t.withOpen(open);
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.batches, 4);
  EXPECT_EQ(running.events, 400);
  EXPECT_EQ(running.streamBytes, 3000);
  // The 2 faults counted before and the open series' one problem.
  EXPECT_EQ(running.faults, 3);
  // No outcome is counted while the series is open. The outer parentheses keep the comma in the
  // array's type from splitting the macro's arguments.
  EXPECT_EQ(running.series, (std::array<std::int64_t, 5>{}));

  t.ended(open);
  EXPECT_FALSE(t.running);
  EXPECT_EQ(t.batches, 4);
  EXPECT_EQ(t.events, 400);
  EXPECT_EQ(t.faults, 3);
  EXPECT_EQ(t.series[outcomeOf(open)], 1);
  EXPECT_EQ(t.lastOutcome, outcomeOf(open));
}

}  // namespace
}  // namespace liveview
