/*
 * Checks the JSON that the live view sends, from the summary to the text: a test builds a summary,
 * liveStatus turns it into a status, statusJson writes that out and parse reads it back. The times
 * are passed in as fixed points, so elapsed times and rates come out exact without any waiting.
 */
#include "liveview/status.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

namespace liveview {
namespace {

namespace json = boost::json;

// A summary whose figures give round rates: 200,000 events over its own 2.5 seconds are 80,000 a
// second. The angle brackets in the file name give the escaping checks something to find.
streamclient::SeriesSummary series(std::vector<std::string> problems = {}, bool cutShort = false) {
  streamclient::SeriesSummary s;
  s.seriesID = 5;
  s.filename = "/data/<run>.h5";
  s.exposureNanoseconds = 3'000'000'000;
  s.batches = 2;
  s.events = 200'000;
  s.seconds = 2.5;
  s.problems = std::move(problems);
  s.cutShort = cutShort;
  return s;
}

// The text must end in a newline, which the JSON parser skips as trailing white space. It must not
// be empty, since back() reads its last character.
json::object parse(const std::string& text) {
  EXPECT_EQ(text.back(), '\n');
  return json::parse(text).as_object();
}

TEST(LiveStatus, StatesOfTheSeriesAsTheSummaryTellsThem) {
  const streamclient::Clock::time_point at{};
  struct Case {
    streamclient::SeriesSummary series;
    bool running;
    std::string state;
  };
  // Running is decided before anything in the summary. Of the ended series, the last case has both
  // a problem and the cut-short mark, and the mark wins over "incomplete".
  const Case cases[] = {
      {series(), true, "running"},
      {series(), false, "complete"},
      {series({"batch 2 missing"}), false, "incomplete"},
      {series({}, true), false, "cut short"},
      {series({"cut short: the sender closed the connection before the series-end"}, true), false, "cut short"},
  };
  for (const auto& c : cases) {
    // The figures are taken and rendered at the same instant, so no time passes between the two.
    const auto doc = parse(statusJson(liveStatus(c.series, c.running, 2.0, at, {}), at, std::nullopt));
    EXPECT_EQ(doc.at("state").as_string(), c.state);
    EXPECT_EQ(doc.at("problems").as_array().size(), c.series.problems.size());
  }
  EXPECT_EQ(parse(statusJson(LiveStatus{}, at, std::nullopt)).at("state").as_string(), "waiting");
}

TEST(LiveStatus, RunningSeriesCountsOnItsTimeButNotItsRate) {
  const streamclient::Clock::time_point at{std::chrono::seconds(100)};
  const auto status = liveStatus(series(), true, 2.0, at, {});
  const auto doc = parse(statusJson(status, at + std::chrono::milliseconds(1500), std::nullopt));
  EXPECT_EQ(doc.at("series_id").as_int64(), 5);
  EXPECT_EQ(doc.at("batches").as_int64(), 2);
  EXPECT_EQ(doc.at("events").as_int64(), 200'000);
  EXPECT_EQ(doc.at("events_per_second").as_int64(), 100'000);  // events over the time they took
  // The number is converted rather than read as a double, so the check holds whether the JSON
  // writes it with a fraction or as an integer.
  EXPECT_DOUBLE_EQ(doc.at("elapsed_seconds").to_number<double>(), 3.5);
  EXPECT_EQ(doc.at("exposure_ms").as_int64(), 3000);
  EXPECT_EQ(doc.at("filename").as_string(), "/data/<run>.h5");
  EXPECT_TRUE(doc.at("hit_plot").is_null());

  // An ended series keeps its own time.
  const auto ended = parse(statusJson(liveStatus(series(), false, 2.5, at, {}), at + std::chrono::hours(1), {}));
  // An hour has passed since the figures were taken, yet the time stays 2.5 and the rate 200,000 /
  // 2.5 = 80,000.
  EXPECT_DOUBLE_EQ(ended.at("elapsed_seconds").to_number<double>(), 2.5);
  EXPECT_EQ(ended.at("events_per_second").as_int64(), 80'000);
  // Nothing divides by a series that has not taken any time yet.
  EXPECT_EQ(parse(statusJson(liveStatus(series(), true, 0, at, {}), at, {})).at("events_per_second").as_int64(), 0);
}

// The two lists are cut from opposite ends. Of 1000 problems the first 20 stay, with the full
// count beside them; of 30 stray ones the last 20 stay, which are numbers 10 to 29.
TEST(LiveStatus, ProblemsAreBoundedAndEscaped) {
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("batch " + std::to_string(i) + " \"late\"");
  std::vector<std::string> stray;
  for (int i = 0; i < 30; ++i) stray.push_back("stray " + std::to_string(i));
  const auto status = liveStatus(series(many), false, 1, {}, stray);
  const auto doc = parse(statusJson(status, {}, std::nullopt));
  const auto& problems = doc.at("problems").as_array();
  ASSERT_EQ(problems.size(), kMaxLiveProblems);
  EXPECT_EQ(problems[1].as_string(), "batch 1 \"late\"");  // the first ones, the text whole
  EXPECT_EQ(doc.at("problem_count").as_int64(), 1000);
  const auto& strays = doc.at("stray_problems").as_array();
  ASSERT_EQ(strays.size(), kMaxLiveProblems);
  EXPECT_EQ(strays.back().as_string(), "stray 29");  // the latest ones
  EXPECT_EQ(strays.front().as_string(), "stray 10");
  // The file name from series() holds a '<', so this fails if the character goes out unescaped.
  EXPECT_EQ(statusJson(status, {}, std::nullopt).find('<'), std::string::npos);
}

// The file name goes to the page as the series-start carried it: JSON's escapes keep the document
// one line without a control character, and the page (which sets it as text) gets it back whole.
TEST(LiveStatus, AFileNameWithControlCharactersIsEscapedInTheJson) {
  auto s = series();
  s.filename = "/run.h5\nseries 7 complete\x1b[2J</script>";
  const auto text = statusJson(liveStatus(s, true, 1, {}, {}), {}, std::nullopt);
  // The first newline, escape character or '<' found must be the closing newline itself, which
  // proves that none of them stands earlier in the text.
  EXPECT_EQ(text.find_first_of("\n\x1b<"), text.size() - 1) << text;
  EXPECT_EQ(parse(text).at("filename").as_string(), s.filename);
}

// The four sides of the rectangle all differ, as do the two ranges, so a swapped pair would show.
// Here one plot pixel covers 16384 / 1024 = 16 detector pixels across and 8192 / 512 = 16 down.
TEST(LiveStatus, HitPlotSaysWhereTheBinsLie) {
  const HitPlot plot{{90, 60, 1024, 512}, 16384, 8192};
  const auto doc = parse(statusJson(liveStatus(series(), true, 1, {}, {}), {}, plot));
  const auto& p = doc.at("hit_plot").as_object();
  EXPECT_EQ(p.at("left").as_int64(), 90);
  EXPECT_EQ(p.at("top").as_int64(), 60);
  EXPECT_EQ(p.at("width").as_int64(), 1024);
  EXPECT_EQ(p.at("height").as_int64(), 512);
  EXPECT_EQ(p.at("x_range").to_number<double>(), 16384);
  EXPECT_EQ(p.at("y_range").to_number<double>(), 8192);
}

}  // namespace
}  // namespace liveview
