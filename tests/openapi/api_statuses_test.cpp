// The API description against the running server: every status it lists for an operation is one
// that the server answers that operation with, and the reverse; the exposure range and the limits
// it states are the server's own. Each status is produced here by a request, so a handler, the
// router or the limits changing without the description (or the reverse) fails.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "api_paths.h"
#include "httpcore/limits.h"
#include "httpcore/test_support.h"
#include "httpserver/exposure.h"
#include "httpserver/routes.h"
#include "httpserver/test_support.h"

namespace {

using httpcore::testing::Client;
using httpserver::testing::FakeApplication;
using httpserver::testing::RunningServer;
using Operation = std::pair<std::string, std::string>;

std::string description() {
  std::ifstream in(MORV_SOURCE_DIR "/docs/openapi.yaml", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Bodies for the operations that read one: a valid value, and one of the wrong JSON type.
struct SampleBodies {
  std::string valid;
  std::string wrongType;
};
const std::map<std::string, SampleBodies, std::less<>> kPutBodies = {
    {"/v1/config/exposure-time", {R"({"value": 1000})", R"({"value": "1000"})"}},
    {"/v1/config/filename", {R"({"value": "/data/run-1.h5"})", R"({"value": 1})"}},
};

// Statuses listed that no request can bring about here, each with the reason.
const std::map<Operation, std::set<unsigned>> kNotDriven = {
    // 500 only when the JSON writer fails on the build metadata or the configuration.
    {{"/", "GET"}, {500}},
    {{"/v1/config/exposure-time", "GET"}, {500}},
    {{"/v1/config/filename", "GET"}, {500}},
};

unsigned send(std::uint16_t port, const std::string& raw) {
  Client client(port);
  client.trySend(raw);
  return client.receive().status;
}

std::string request(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& headers = "Host: 127.0.0.1\r\n") {
  return fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", method, target, headers, body.size(), body);
}

using Observed = std::map<Operation, std::set<unsigned>>;

// Every request kind the server tells apart, for one operation.
void drive(const httpserver::Route& route, const std::string& method, Observed& observed) {
  const Operation operation{std::string(route.path), method};
  const std::string path(route.path);
  std::string body;
  std::string wrongType;
  if (method == "PUT") {
    const auto bodies = kPutBodies.find(path);
    ASSERT_NE(bodies, kPutBodies.end()) << "no sample body for PUT " << path;
    body = bodies->second.valid;
    wrongType = bodies->second.wrongType;
  }
  const auto record = [&](unsigned status) { observed[operation].insert(status); };

  {
    FakeApplication app;
    RunningServer server(app);
    record(send(server.port(), request(method, path, body)));
    Client redirected(server.port());
    const auto reply = redirected.request(method, "/." + path, body);
    EXPECT_EQ(reply.headers.count("Location") == 1 ? reply.headers.at("Location") : "", path);
    record(reply.status);
    if (!wrongType.empty()) record(send(server.port(), request(method, path, wrongType)));
    if (path == "/") record(send(server.port(), request(method, "/nothing", body)));
    // A method the route does not take: the method filter's 404, or 405 where the route takes several.
    record(send(server.port(), request("DELETE", path, "")));
    // The server's own refusals, whatever the route.
    record(send(server.port(), request(method, path, body, "")));  // HTTP/1.1 without Host
    record(send(server.port(), fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", method, path,
                                           httpcore::kMaxBodyBytes + 1)));
    record(send(
        server.port(),
        request(method, path, body, "Host: x\r\nX-Padding: " + std::string(httpcore::kMaxHeaderBytes, 'a') + "\r\n")));
    record(send(
        server.port(),
        fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", method, path)));
    // Sent by a web page of another origin.
    record(send(server.port(), request(method, path, body, "Host: 127.0.0.1\r\nOrigin: http://elsewhere.example\r\n")));
  }
  {
    FakeApplication app;
    for (const char* op : {"Configure", "UpdateConfiguration", "Reset", "Start", "Stop"}) app.failWith(op, "refused");
    app.throwFromState();
    RunningServer server(app);
    record(send(server.port(), request(method, path, body)));
    if (method == "PUT") record(send(server.port(), request(method, path, "")));  // no JSON value at all
  }
  {
    FakeApplication app;
    httpcore::Limits one;
    one.maxConnections = 1;
    RunningServer server(app, httpserver::testing::testBuildMeta(), one);
    // An idle connection would make room; one whose request is being handled does not.
    app.blockStop();
    Client holder(server.port());
    holder.send(request("POST", "/v1/stop", ""));
    app.waitUntilStopEntered();
    record(send(server.port(), request(method, path, body)));
    app.releaseStop();
    EXPECT_EQ(holder.receive().status, 200u);
  }
}

TEST(ApiDescription, ListsTheStatusesTheServerAnswersWith) {
  const auto documented = openapi::ReadStatuses(description());
  ASSERT_FALSE(documented.empty());

  Observed observed;
  for (const auto& route : httpserver::RouteTable()) {
    for (const auto method : route.methods) drive(route, std::string(method), observed);
  }
  for (const auto& [operation, statuses] : observed) {
    std::set<unsigned> expected = statuses;
    if (const auto skipped = kNotDriven.find(operation); skipped != kNotDriven.end()) {
      expected.insert(skipped->second.begin(), skipped->second.end());
    }
    const auto listed = documented.find(operation);
    if (listed == documented.end()) {
      ADD_FAILURE() << operation.second << " " << operation.first << " is not described";
      continue;
    }
    EXPECT_THAT(listed->second, ::testing::ContainerEq(expected))
        << "statuses of " << operation.second << " " << operation.first << " (left: described, right: served)";
  }
}

TEST(ApiDescription, StatesTheServersExposureRangeAndLimits) {
  const std::string yaml = description();
  const std::vector<std::string> value = {"components", "schemas", "ExposureTimeValue", "properties", "value"};
  auto bound = [&](const std::string& key) {
    auto keys = value;
    keys.push_back(key);
    return openapi::ReadScalar(yaml, keys).value_or("(none)");
  };
  const std::int64_t max = httpserver::kMaxExposureMilliseconds;
  EXPECT_EQ(bound("exclusiveMaximum"), std::to_string(max + 1));
  EXPECT_EQ(bound("exclusiveMinimum"), std::to_string(-(max + 1)));

  // The bounds as the server applies them, fractions truncated toward zero.
  FakeApplication app;
  RunningServer server(app);
  struct Case {
    std::string value;
    unsigned status;
  };
  const Case cases[] = {
      {std::to_string(max), 200},  {std::to_string(max) + ".999", 200},  {std::to_string(max + 1), 409},
      {std::to_string(-max), 200}, {std::to_string(-max) + ".999", 200}, {std::to_string(-(max + 1)), 409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(server.port(), request("PUT", "/v1/config/exposure-time", "{\"value\": " + c.value + "}")), c.status)
        << c.value;
  }

  const httpcore::Limits limits;
  for (const std::string& stated :
       {fmt::format("request header {} KiB", httpcore::kMaxHeaderBytes / 1024),
        fmt::format("body {} MiB", httpcore::kMaxBodyBytes / (1024 * 1024)),
        fmt::format("at most {} connections", limits.maxConnections),
        fmt::format("within {} s of its first",
                    std::chrono::duration_cast<std::chrono::seconds>(limits.headerTimeout).count()),
        fmt::format("a body within {} s", std::chrono::duration_cast<std::chrono::seconds>(limits.bodyTimeout).count()),
        fmt::format("closed after {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count())}) {
    EXPECT_NE(yaml.find(stated), std::string::npos) << "the description does not say \"" << stated << "\"";
  }
}

}  // namespace
