// GET /metrics scraped from the built service while a series runs, and with the dummy output.

#include <gmock/gmock.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "service_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using httpcore::testing::request;

// Samples by name and labels as written (morv_state{state="READY"}); every line must be a
// HELP, TYPE or sample line of the text format, and every sample follow its TYPE.
std::map<std::string, double> parseStrictly(const std::string& text) {
  // Both patterns must match the whole line, so a blank line, trailing text or a HELP or TYPE with
  // nothing after the name fails the test.
  static const std::regex comment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
  // Group 1 is the name, 2 the label block with its braces, 4 the value. A label value holding a
  // quote or backslash, even an escaped one, does not match, nor does a sample with a timestamp.
  static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? (\S+))");
  std::map<std::string, double> samples;
  std::map<std::string, bool> typed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, comment)) {
      // HELP lines are checked for form only; just a TYPE line lets samples of that name follow.
      if (m[1] == "TYPE") typed[m[2]] = true;
    } else if (std::regex_match(line, m, sample)) {
      // The lookup takes the bare name without labels, so a histogram's _bucket samples would fail
      // here, as their TYPE line names the metric without that suffix.
      EXPECT_TRUE(typed.contains(m[1])) << "sample before its TYPE: " << line;
      // An absent label block adds an empty string. The line morv_state{state="READY"} 1 is stored
      // as 1 under morv_state{state="READY"}; a repeated key keeps its last value.
      samples[std::string(m[1]) + std::string(m[2])] = std::stod(m[4]);
    } else {
      ADD_FAILURE() << "not a line of the text format: \"" << line << "\"";
    }
  }
  return samples;
}

class ServiceMetricsTest : public ServiceTest {
 protected:
  std::map<std::string, double> scrape() {
    auto reply = request(controlPort, "GET", "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    return parseStrictly(reply.body);
  }

  // Scrapes until `name` exceeds `than`; the value it reached, or -1.
  double awaitAbove(const std::string& name, double than, std::chrono::seconds timeout = 20s) {
    // Stays -1 on timeout, which callers catch by comparing with a bound of zero or more.
    double reached = -1;
    const bool above = testkit::eventually(
        [&] {
          // Each poll is a full scrape with its checks, so one malformed reply fails the test even
          // if a later poll succeeds.
          const auto samples = scrape();
          const auto it = samples.find(name);
          // A metric not yet listed counts as not reached, and polling goes on.
          if (it == samples.end() || it->second <= than) return false;
          reached = it->second;
          return true;
        },
        timeout, 50ms);
    return above ? reached : -1;
  }
};

// Labels must stand in the order the service writes them, since the key is compared as text.
constexpr const char* kStateRequests = R"(morv_http_requests_total{route="/v1/state",status="200"})";

TEST_F(ServiceMetricsTest, FollowsASeriesWhileItRuns) {
  startService("event_rate = 100000\n");
  auto receiving = receiver(1);
  put("exposure-time", "6000");  // long enough to scrape it several times while it runs

  const auto before = scrape();
  EXPECT_EQ(before.at("morv_series_started_total"), 0);
  EXPECT_EQ(before.at("morv_connected_receivers"), 1);
  EXPECT_EQ(before.at(R"(morv_state{state="READY"})"), 1);

  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  const double first = awaitAbove("morv_events_total", 0);
  ASSERT_GT(first, 0) << "no events counted during the series";
  // Waiting to pass the value just seen, not zero, shows that the counter moves during the series.
  const double later = awaitAbove("morv_events_total", first);
  EXPECT_GT(later, first) << "events do not grow while the series runs";

  // Once a batch is counted, the scrape below can expect sent bytes and a last batch size.
  ASSERT_GT(awaitAbove("morv_batches_sent_total", 0), 0) << "no batch counted during the series";
  const auto during = scrape();
  EXPECT_EQ(during.at("morv_series_started_total"), 1);
  EXPECT_EQ(during.at("morv_connected_receivers"), 1);
  EXPECT_EQ(during.at(R"(morv_state{state="ACQUIRING"})"), 1);
  EXPECT_GE(during.at("morv_batches_sent_total"), 1);
  EXPECT_GT(during.at("morv_bytes_sent_total"), 0);
  EXPECT_GT(during.at("morv_last_batch_events"), 0);

  // Each GET of the state is counted once, under its route, after it is answered.
  const double stateBefore = during.at(kStateRequests);
  // The sum is exact: any other GET of this route between the two scrapes would break it.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(request(controlPort, "GET", "/v1/state").status, 200);
  EXPECT_EQ(scrape().at(kStateRequests), stateBefore + 3);

  ASSERT_TRUE(receiving->awaitOut("series 1 complete", 30s)) << receiving->err();
  // The receiver's report alone does not show that the service has finished; the totals below are
  // compared exactly, so they are read only after READY.
  ASSERT_TRUE(awaitState(R"("state":"READY")"));
  const auto after = scrape();
  EXPECT_EQ(after.at("morv_series_completed_total"), 1);
  EXPECT_EQ(after.at("morv_series_stopped_total"), 0);
  EXPECT_EQ(after.at("morv_series_failed_total"), 0);
  EXPECT_EQ(after.at("morv_events_total"), reported(1, "events"));
  EXPECT_EQ(after.at("morv_events_not_delivered_total"), 0);
  EXPECT_EQ(after.at("morv_send_failures_total"), 0);
  EXPECT_EQ(after.at("morv_device_read_failures_total"), 0);
  EXPECT_EQ(after.at(R"(morv_http_requests_total{route="/v1/start",status="200"})"), 1);
}

// No receiver is started here, yet the gauge must read 1.
TEST_F(ServiceMetricsTest, DummyOutputCountsItsOneReceiver) {
  startService("event_rate = 0\n", true);
  const auto samples = scrape();
  EXPECT_EQ(samples.at("morv_connected_receivers"), 1);
  EXPECT_EQ(samples.at(R"(morv_state{state="READY"})"), 1);
  EXPECT_EQ(samples.at("morv_series_started_total"), 0);
}

}  // namespace
}  // namespace e2e
