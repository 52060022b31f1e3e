// Requests a web page of another origin sends are refused before any operation runs; clients
// that send no Origin, and pages of the interface's own origin, are served.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpcore/test_support.h"
#include "httpserver/middlewares.h"
#include "httpserver/test_support.h"

namespace httpserver::testing {
namespace {

using httpcore::testing::Client;

TEST(SameOrigin, TellsAnotherOriginFromTheOneSentTo) {
  struct Case {
    std::string_view origin, host;
    bool cross;
  };
  const std::vector<Case> cases = {
      {"", "127.0.0.1:22000", false},  // curl, scripts
      {"http://127.0.0.1:22000", "127.0.0.1:22000", false},
      {"HTTP://Detector-Host:22000", "detector-host:22000", false},
      {"http://detector-host", "detector-host:80", false},
      {"http://evil.example", "127.0.0.1:22000", true},
      {"http://127.0.0.1:8080", "127.0.0.1:22000", true},  // another port is another origin
      {"https://127.0.0.1:22000", "127.0.0.1:22000", true},
      {"null", "127.0.0.1:22000", true},  // a sandboxed page, a file
      {"http://127.0.0.1:22000", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCrossOrigin({.method = "POST",
                             .target = "/",
                             .path = "/",
                             .query = "",
                             .body = "",
                             .host = c.host,
                             .origin = c.origin}),
              c.cross)
        << c.origin << " to " << c.host;
  }
}

TEST(SameOrigin, ARequestFromAnotherOriginRunsNoOperation) {
  FakeApplication app;
  RunningServer server(app);
  Client client(server.port());
  for (const std::string target : {"/v1/start", "/v1/stop", "/v1/reset"}) {
    SCOPED_TRACE(target);
    const auto refused = client.request("POST", target, "", "Origin: http://evil.example\r\n");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error": "cross-origin request refused"})");
    EXPECT_THAT(refused.contentTypes, ::testing::ElementsAre("application/json"));
  }
  EXPECT_TRUE(app.calls().empty());
  // The client names its host without the port, as a page of the interface's origin would.
  EXPECT_EQ(client.request("POST", "/v1/stop", "", "Origin: http://127.0.0.1\r\n").status, 200u);
  EXPECT_EQ(client.request("POST", "/v1/reset").status, 200u);
  EXPECT_EQ(app.calls().size(), 2u);
  EXPECT_THAT(client.request("GET", "/metrics").body,
              ::testing::HasSubstr("\nmorv_http_cross_origin_refused_total 3\n"));
}

}  // namespace
}  // namespace httpserver::testing
