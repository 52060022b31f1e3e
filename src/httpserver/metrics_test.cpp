// GET /metrics over a real connection: every line of the text format checked strictly, the
// figures of a fake application, and the request counter's labels.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "httpcore/test_support.h"
#include "httpserver/test_support.h"

namespace httpserver::testing {
namespace {

using httpcore::testing::Client;
using httpcore::testing::Reply;

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;

class FakeMetrics : public MetricsSource {
 public:
  AcquisitionStatistics Statistics() const override { return statistics; }
  AcquisitionStatistics statistics;
};

// A scrape parsed line by line; any line that is not a HELP, TYPE or sample line, a sample
// without a TYPE before it, or a name typed twice fails the test.
struct Scrape {
  std::map<std::string, std::string> types;  // metric name -> "counter" / "gauge"
  std::map<std::string, std::string> helps;  // metric name -> help text
  std::map<std::string, double> samples;     // name{labels} as written -> value
};

Scrape parseStrictly(const std::string& text) {
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+))");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? (-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?))");
  Scrape out;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the last line ends with a line feed";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(out.helps.emplace(m[1], m[2]).second) << "HELP twice: " << line;
    } else if (std::regex_match(line, m, type)) {
      EXPECT_TRUE(out.types.emplace(m[1], m[2]).second) << "TYPE twice: " << line;
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_TRUE(out.types.contains(m[1])) << "sample before its TYPE: " << line;
      EXPECT_TRUE(out.samples.emplace(std::string(m[1]) + std::string(m[2]), std::stod(m[4])).second)
          << "sample twice: " << line;
    } else {
      ADD_FAILURE() << "not a line of the text format: \"" << line << "\"";
    }
  }
  return out;
}

Scrape scrape(Client& client) {
  const Reply reply = client.request("GET", "/metrics");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_THAT(reply.contentTypes, ElementsAre("text/plain; version=0.0.4; charset=utf-8"));
  return parseStrictly(reply.body);
}

TEST(MetricsTest, WritesTheApplicationsFiguresInTheTextFormat) {
  FakeApplication app;
  app.setState({.Key = types::StateKey::ACQUIRING, .Error = std::nullopt, .ConnectedClients = 2});
  FakeMetrics metrics;
  // Distinct values, so that a figure written under the wrong name shows.
  metrics.statistics = {
      .SeriesStarted = 3,
      .SeriesCompleted = 1,
      .SeriesStopped = 10,
      .SeriesFailed = 2,
      .Events = 9'007'199'254'740'000,
      .BatchesSent = 5,
      .BytesSent = 123'456'789,
      .SendFailures = 6,
      .DeviceReadFailures = 7,
      .EventsNotDelivered = 8,
      .LastBatchEvents = 1000,
      .LastBatchBytes = 65536,
      .LastBatchDuration = std::chrono::milliseconds(250),
      .WaitingEvents = 40'000'000,
      .WaitingBatches = 8,
      .WaitingBytes = 335'544'320,
      .OldestWaitingAge = std::chrono::milliseconds(8500),
  };
  RunningServer server(app, testBuildMeta(), {}, &metrics);
  Client client(server.port());
  const Scrape s = scrape(client);

  struct Expected {
    std::string sample;
    std::string type;
    double value;
  };
  const std::vector<Expected> expected = {
      {R"(morv_build_info{version="1.2.3"})", "gauge", 1},
      {R"(morv_state{state="READY"})", "gauge", 0},
      {R"(morv_state{state="ACQUIRING"})", "gauge", 1},
      {R"(morv_state{state="ERROR"})", "gauge", 0},
      {"morv_connected_receivers", "gauge", 2},
      {"morv_series_started_total", "counter", 3},
      {"morv_series_completed_total", "counter", 1},
      {"morv_series_stopped_total", "counter", 10},
      {"morv_series_failed_total", "counter", 2},
      {"morv_events_total", "counter", 9'007'199'254'740'000},
      {"morv_batches_sent_total", "counter", 5},
      {"morv_bytes_sent_total", "counter", 123'456'789},
      {"morv_send_failures_total", "counter", 6},
      {"morv_device_read_failures_total", "counter", 7},
      {"morv_events_not_delivered_total", "counter", 8},
      {"morv_last_batch_events", "gauge", 1000},
      {"morv_last_batch_bytes", "gauge", 65536},
      {"morv_last_batch_duration_seconds", "gauge", 0.25},
      {"morv_stream_waiting_events", "gauge", 40'000'000},
      {"morv_stream_waiting_batches", "gauge", 8},
      {"morv_stream_waiting_bytes", "gauge", 335'544'320},
      {"morv_stream_lag_seconds", "gauge", 8.5},
      {"morv_http_requests_uncounted_total", "counter", 0},
      {"morv_http_connections_closed_for_room_total", "counter", 0},
      {"morv_http_connections_refused_total", "counter", 0},
      {"morv_http_cross_origin_refused_total", "counter", 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.sample);
    ASSERT_TRUE(s.samples.contains(e.sample));
    EXPECT_EQ(s.samples.at(e.sample), e.value);
    const std::string name = e.sample.substr(0, e.sample.find('{'));
    EXPECT_EQ(s.types.at(name), e.type);
    EXPECT_TRUE(s.helps.contains(name));
  }
  // The process' own figures, whose values are the system's (their own test checks them).
  const std::vector<std::pair<std::string, std::string>> process = {
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  for (const auto& [name, type] : process) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(s.samples.contains(name));
    EXPECT_GT(s.samples.at(name), name == "process_cpu_seconds_total" ? -1 : 0);
    EXPECT_EQ(s.types.at(name), type);
  }
  // The scrape itself is counted only once answered, and a family without samples is left out.
  EXPECT_FALSE(s.types.contains("morv_http_requests_total"));
  EXPECT_EQ(s.samples.size(), expected.size() + process.size());
}

TEST(MetricsTest, WithoutAStatisticsSourceGivesStateAndRequestsOnly) {
  FakeApplication app;
  app.setState({.Key = types::StateKey::ERROR, .Error = base::Error("device gone"), .ConnectedClients = 1});
  RunningServer server(app);
  Client client(server.port());
  client.request("GET", "/v1/state");
  const Scrape s = scrape(client);
  EXPECT_EQ(s.samples.at(R"(morv_state{state="ERROR"})"), 1);
  EXPECT_EQ(s.samples.at(R"(morv_state{state="READY"})"), 0);
  EXPECT_EQ(s.samples.at("morv_connected_receivers"), 1);
  EXPECT_EQ(s.samples.at(R"(morv_http_requests_total{route="/v1/state",status="200"})"), 1);
  EXPECT_FALSE(s.types.contains("morv_series_started_total"));
  EXPECT_FALSE(s.types.contains("morv_events_total"));
}

// The labels are the route's pattern and the answered status, whatever path the client sent:
// the catch-all takes every unknown path under "/", so outside input adds no label values.
TEST(MetricsTest, CountsRequestsByRoutePatternAndStatus) {
  FakeApplication app;
  FakeMetrics metrics;
  RunningServer server(app, testBuildMeta(), {}, &metrics);
  Client client(server.port());
  struct Request {
    std::string method;
    std::string target;
    unsigned status;
  };
  const std::vector<Request> requests = {
      {"GET", "/v1/state", 200},
      {"GET", "/v1/state?x=1", 200},
      {"POST", "/v1/state", 404},  // the method filter's refusal
      {"GET", "/", 200},
      {"GET", "/no/such/path-1", 404},
      {"GET", "/no/such/path-2", 404},
      {"DELETE", "/v1/config/filename", 405},
      {"PUT", "/v1/config/filename", 500},  // no body
      {"POST", "/metrics", 404},
      {"GET", "//v1/state", 301},  // redirected before any route: not counted
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(client.request(r.method, r.target).status, r.status);
  }
  app.throwFromState();
  {
    // A handler that fails ends its connection with a 500.
    Client failing(server.port());
    EXPECT_EQ(failing.request("GET", "/v1/state").status, 500u);
  }
  app.throwFromState(false);

  const Scrape s = scrape(client);
  std::map<std::string, double> counted;
  for (const auto& [sample, value] : s.samples) {
    if (sample.starts_with("morv_http_requests_total")) counted[sample] = value;
  }
  EXPECT_EQ(counted, (std::map<std::string, double>{
                         {R"(morv_http_requests_total{route="/",status="200"})", 1},
                         {R"(morv_http_requests_total{route="/",status="404"})", 2},
                         {R"(morv_http_requests_total{route="/metrics",status="404"})", 1},
                         {R"(morv_http_requests_total{route="/v1/config/filename",status="405"})", 1},
                         {R"(morv_http_requests_total{route="/v1/config/filename",status="500"})", 1},
                         {R"(morv_http_requests_total{route="/v1/state",status="200"})", 2},
                         {R"(morv_http_requests_total{route="/v1/state",status="404"})", 1},
                         {R"(morv_http_requests_total{route="/v1/state",status="500"})", 1},
                     }));
  // The next scrape sees the one before it.
  EXPECT_EQ(scrape(client).samples.at(R"(morv_http_requests_total{route="/metrics",status="200"})"), 1);
}

// Requests on several connections at once, scraped at the same time: none is lost or counted twice.
TEST(MetricsTest, CountsConcurrentRequestsExactly) {
  FakeApplication app;
  FakeMetrics metrics;
  RunningServer server(app, testBuildMeta(), {}, &metrics);
  constexpr int kClients = 4;
  constexpr int kRequests = 50;
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&server, c] {
        Client client(server.port());
        for (int i = 0; i < kRequests; ++i) {
          // Half of them on a route of their own, so that new label sets appear concurrently.
          const std::string target = c % 2 == 0 ? "/v1/state" : "/v1/config/filename";
          EXPECT_EQ(client.request("GET", target).status, 200u);
          if (i % 10 == 0) {
            EXPECT_EQ(client.request("GET", "/metrics").status, 200u);
          }
        }
      });
    }
  }
  Client client(server.port());
  const Scrape s = scrape(client);
  EXPECT_EQ(s.samples.at(R"(morv_http_requests_total{route="/v1/state",status="200"})"), kClients / 2 * kRequests);
  EXPECT_EQ(s.samples.at(R"(morv_http_requests_total{route="/v1/config/filename",status="200"})"),
            kClients / 2 * kRequests);
  EXPECT_EQ(s.samples.at(R"(morv_http_requests_total{route="/metrics",status="200"})"), kClients * kRequests / 10);
}

// A scrape every few seconds would fill the log: it is counted, not logged; every other request
// to the route, and every other route's, is.
TEST(MetricsTest, ScrapeIsNotLoggedAndRefusesOtherMethodsLikeEveryRoute) {
  FakeApplication app;
  RunningServer server(app);
  Client client(server.port());
  base::LogCapture log;
  scrape(client);
  scrape(client);
  const Reply refused = client.request("HEAD", "/metrics");
  EXPECT_EQ(refused.status, 404u);
  EXPECT_THAT(refused.contentTypes, ElementsAre("text/plain; charset=utf-8"));
  EXPECT_EQ(client.request("GET", "/metrics?x=1").status, 200u);
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("GET /metrics"))));
  EXPECT_THAT(log.messages(), Contains("HEAD /metrics"));
  const Scrape s = scrape(client);
  EXPECT_EQ(s.samples.at(R"(morv_http_requests_total{route="/metrics",status="200"})"), 3);
  EXPECT_EQ(s.samples.at(R"(morv_http_requests_total{route="/metrics",status="404"})"), 1);
  // Reading the metrics asks the application for its state only.
  EXPECT_THAT(app.calls(), Each(Eq("State")));
  client.request("GET", "/v1/state");
  EXPECT_THAT(log.messages(), Contains("GET /v1/state"));
}

}  // namespace
}  // namespace httpserver::testing
