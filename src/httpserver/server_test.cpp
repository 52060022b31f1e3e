// The connection handling: keep-alive, malformed and oversized requests, listening failures,
// and connections that do not wait on each other.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/log_capture.h"
#include "httpcore/test_support.h"
#include "httpserver/test_support.h"
#include "testkit/eventually.h"

namespace httpserver::testing {
namespace {

using httpcore::testing::Client;
using httpcore::testing::Reply;

using ::testing::ElementsAre;

// The exact body expected from GET /v1/state while the fake's state is untouched, trailing newline
// included; tests compare it byte for byte.
const std::string kState = "{\"state\":\"READY\",\"connected_clients\":0}\n";

// GoogleTest builds a new fixture for each test, so the fake's call list starts empty and a test
// can compare it as a whole.
class ServerTest : public ::testing::Test {
 protected:
  // Declared before server_, so it is destroyed after it: the server's thread has been joined by
  // the time the application goes.
  FakeApplication app_;
  RunningServer server_{app_};
};

// All three requests go over one Client. The call list also pins how the PUT reaches the
// application: as one UpdateConfiguration, with no Configuration or Configure beside it.
TEST_F(ServerTest, KeepsConnectionAliveAcrossRequests) {
  Client client(server_.port());
  const Reply first = client.request("GET", "/v1/state");
  const Reply put = client.request("PUT", "/v1/config/filename", R"({"value": "a.h5"})");
  const Reply read = client.request("GET", "/v1/config/filename");

  EXPECT_EQ(first.body, kState);
  EXPECT_TRUE(first.keepAlive);
  EXPECT_EQ(put.status, 200u);
  EXPECT_EQ(read.body, "{\"value\":\"a.h5\"}\n");
  EXPECT_THAT(app_.calls(), ElementsAre("State", "UpdateConfiguration", "Configuration"));
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
  Client client(server_.port());
  // Three requests go out in one write, so the later ones already wait while the first is being
  // served. The three bytes "abc" must be consumed as the body of the POST; left over, they would
  // be taken for the start of the next request line and the 404 would not come.
  client.send(
      "GET /v1/state HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /v1/start HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.receive().body, kState);
  EXPECT_EQ(client.receive().status, 200u);
  EXPECT_EQ(client.receive().status, 404u);
}

TEST_F(ServerTest, ReadsChunkedBody) {
  Client client(server_.port());
  // The chunk sizes are 5 and 8 bytes, splitting the JSON in the middle of a key: {"val and ue":
  // 42} join to {"value": 42}. The value 42 is then held as 42'000'000, a factor of a million.
  client.send(
      "PUT /v1/config/exposure-time HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n{\"val\r\n8\r\nue\": 42}\r\n0\r\n\r\n");
  EXPECT_EQ(client.receive().status, 200u);
  EXPECT_EQ(app_.configuration().ExposureTime, base::Duration(42'000'000));
}

TEST_F(ServerTest, ClosesAfterRequestThatAsksForIt) {
  Client client(server_.port());
  const Reply reply = client.request("GET", "/v1/state", "", "Connection: close\r\n");
  EXPECT_EQ(reply.body, kState);
  EXPECT_FALSE(reply.keepAlive);
  EXPECT_TRUE(client.closedByServer());
}

// HTTP/1.0 closes by default, so here the server has to close without a Connection header telling
// it to.
TEST_F(ServerTest, ClosesAfterHttp10RequestWithoutKeepAlive) {
  Client client(server_.port());
  client.send("GET /v1/state HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client.receive().body, kState);
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerTest, SendsContinueBeforeReadingBody) {
  Client client(server_.port());
  // The body is held back until the interim reply arrives. Its announced length of 14 is the 13
  // characters of the JSON plus the newline sent after it.
  client.send("PUT /v1/config/exposure-time HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 14\r\n\r\n");
  EXPECT_EQ(client.receive().status, 100u);
  client.send(R"({"value": 33})"
              "\n");
  EXPECT_EQ(client.receive().status, 200u);
  EXPECT_EQ(app_.configuration().ExposureTime, base::Duration(33'000'000));
}

struct BadRequestCase {
  std::string name;
  std::string raw;
  unsigned status;
  // Only a prefix is compared, because the text after "bad request: " may come from the parser and
  // differ from case to case.
  std::string error;  // the start of the error message
};

class BadRequestTest : public ServerTest, public ::testing::WithParamInterface<BadRequestCase> {};

// The reply is a JSON error, the connection is closed, nothing reaches a route, and the server
// goes on serving other clients.
TEST_P(BadRequestTest, RefusesAndCloses) {
  const BadRequestCase& c = GetParam();
  // Starts capturing before the request is sent, so that the check below covers the whole
  // exchange: a malformed request must not write to the log.
  base::LogCapture log;
  Client client(server_.port());
  client.send(c.raw);

  const Reply reply = client.receive();

  EXPECT_EQ(reply.status, c.status);
  EXPECT_TRUE(reply.body.starts_with("{\"error\": \"" + c.error)) << reply.body;
  EXPECT_TRUE(reply.body.ends_with("\"}")) << reply.body;
  // Matches the full list of content types, so a second Content-Type header would fail the test as
  // well.
  EXPECT_THAT(reply.contentTypes, ElementsAre("application/json"));
  EXPECT_FALSE(reply.keepAlive);
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(app_.calls().empty());
  EXPECT_TRUE(log.messages().empty());
  // Has to come after the check for an empty call list, since this request itself records a State
  // call. It uses a new connection because the refused one is closed.
  EXPECT_EQ(Client(server_.port()).request("GET", "/v1/state").body, kState);
}

// BinaryNoise passes an explicit length because the data contains zero bytes, at which the plain
// C-string constructor would stop. The two body cases declare one byte more than 1024 * 1024:
// 1048577 in decimal and 100001 in hexadecimal are the same number. Neither sends that much, so
// the refusal must follow from the declared size alone, not from counting received bytes. The
// large header carries 70000 bytes, above 64 * 1024 = 65536. The names become part of the test
// names, so they must be unique and consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadRequestTest,
    ::testing::Values(
        BadRequestCase{"Garbage", "GARBAGE\r\n\r\n", 400, "bad request: "},
        BadRequestCase{"BinaryNoise", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 16), 400,
                       "bad request: "},
        BadRequestCase{"MissingVersion", "GET /v1/state\r\nHost: x\r\n\r\n", 400, "bad request: "},
        BadRequestCase{"UnknownVersion", "GET /v1/state HTTP/2.5\r\nHost: x\r\n\r\n", 400, "bad request: "},
        BadRequestCase{"HeaderWithoutColon", "GET /v1/state HTTP/1.1\r\nHost x\r\n\r\n", 400, "bad request: "},
        BadRequestCase{"BadContentLength", "PUT /v1/state HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400,
                       "bad request: "},
        BadRequestCase{"TwoContentLengths",
                       "PUT /v1/state HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
                       "bad request: "},
        BadRequestCase{"BadChunk", "PUT /v1/state HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
                       "bad request: "},
        BadRequestCase{"TargetNotAPath", "GET v1/state HTTP/1.1\r\nHost: x\r\n\r\n", 400,
                       "bad request: malformed request target"},
        BadRequestCase{"BrokenPercentEscape", "GET /v1/%zztate HTTP/1.1\r\nHost: x\r\n\r\n", 400,
                       "bad request: malformed request target"},
        BadRequestCase{"TruncatedPercentEscape", "GET /v1/state% HTTP/1.1\r\nHost: x\r\n\r\n", 400,
                       "bad request: malformed request target"},
        BadRequestCase{"DeclaredBodyTooLarge",
                       "PUT /v1/config/filename HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n{\"value\":", 413,
                       "request body too large"},
        BadRequestCase{"ChunkedBodyTooLarge",
                       "PUT /v1/config/filename HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
                           std::string(70000, 'x'),
                       413, "request body too large"},
        BadRequestCase{"HeaderTooLarge",
                       "GET /v1/state HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431,
                       "request header too large"}),
    [](const ::testing::TestParamInfo<BadRequestCase>& p) { return p.param.name; });

TEST_F(ServerTest, AcceptsBodyOfExactlyTheLimit) {
  Client client(server_.port());
  std::string body = R"({"value": "x"})";
  // Pads with spaces, which JSON allows after a value, so the body stays valid at exactly 1048576
  // bytes. One byte more is the DeclaredBodyTooLarge case above.
  body.resize(1024 * 1024, ' ');
  EXPECT_EQ(client.request("PUT", "/v1/config/filename", body).status, 200u);
}

TEST_F(ServerTest, RefusesBodyThatIsSentInFullOverTheLimit) {
  Client client(server_.port());
  std::string body = R"({"value": "x"})";
  // Twice the limit. The send runs on its own thread because it may block once the socket buffers
  // are full, while this thread must be free to receive the reply.
  body.resize(2 * 1024 * 1024, ' ');
  // The server answers before reading the body and then reads the rest away, so the client's
  // write completes and the reply can be read.
  std::jthread writer([&] {
    client.send("PUT /v1/config/filename HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  });
  EXPECT_EQ(client.receive().status, 413u);
  // Waits for the send to end; if the server stopped reading without closing, the test would hang
  // here.
  writer.join();
  EXPECT_TRUE(app_.calls().empty());
}

// Each client is destroyed at the end of its loop round, which abandons the request: once inside
// the request line, once after 2 of the 10 announced body bytes. The final request shows that the
// server still answers.
TEST_F(ServerTest, SurvivesClientsThatLeaveMidRequest) {
  for (const std::string partial :
       {"GET /v1/st", "PUT /v1/config/filename HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\""}) {
    Client client(server_.port());
    client.send(partial);
  }
  EXPECT_EQ(Client(server_.port()).request("GET", "/v1/state").body, kState);
}

// The bystander's connection is open before the fault and is used again after it. It asks for the
// filename, not the state, because State keeps throwing once throwFromState has been called.
TEST_F(ServerTest, HandlerFaultClosesOnlyItsConnection) {
  Client bystander(server_.port());
  EXPECT_EQ(bystander.request("GET", "/v1/config/filename").status, 200u);
  app_.throwFromState();
  Client client(server_.port());
  EXPECT_EQ(client.request("GET", "/v1/state").status, 500u);
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(bystander.request("GET", "/v1/config/filename").status, 200u);
}

TEST_F(ServerTest, BlockedStopDoesNotHoldUpOtherConnections) {
  app_.blockStop();
  Client stopper(server_.port());
  // The async policy is needed: a deferred call would not send the request until get, and
  // waitUntilStopEntered would wait forever.
  std::future<Reply> stopped = std::async(std::launch::async, [&] { return stopper.request("POST", "/v1/stop"); });
  // Without this wait the state requests could overtake the Stop, and the test would pass without
  // anything being blocked.
  app_.waitUntilStopEntered();

  // Stop is still blocked: state requests are answered all the same, over new connections, which
  // land on every I/O thread's share of connections, the stopper's among them.
  for (int i = 0; i < 4; ++i) {
    Client other(server_.port());
    EXPECT_EQ(other.request("GET", "/v1/state").body, kState);
  }
  // A wait of zero only polls. A timeout means the stop request has had no reply yet, so the state
  // replies above really came while Stop was blocked.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Must come before get, since the reply follows only when Stop returns. The destructor of the
  // future would wait for it too.
  app_.releaseStop();
  EXPECT_EQ(stopped.get().status, 200u);
  // Stop is recorded on entry, before it blocks, and therefore stands first although its reply
  // comes last.
  EXPECT_THAT(app_.calls(), ElementsAre("Stop", "State", "State", "State", "State"));
}

// Threads of the process, as the kernel counts them.
std::size_t threadCount() {
  // Linux keeps one entry in this directory for each live thread, so the count covers the whole
  // process, the test's own threads included.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ServerTest, ThreadsStartedForBlockedHandlersLeaveAfterwards) {
  // Once a request has been answered, the server's base threads run.
  EXPECT_EQ(Client(server_.port()).request("GET", "/v1/state").body, kState);
  // The baseline must be taken after the first reply and before any Stop; taken earlier, it could
  // miss threads that are still starting.
  const std::size_t before = threadCount();
  app_.blockStop();
  constexpr int kStops = 6;
  std::vector<std::future<Reply>> stops;
  for (int i = 0; i < kStops; ++i) {
    stops.push_back(std::async(std::launch::async, [&] { return Client(server_.port()).request("POST", "/v1/stop"); }));
  }
  // The fake records a Stop before waiting in it, so a count of six means that all six are blocked
  // at the same time. The state request that follows must still be answered.
  EXPECT_TRUE(testkit::eventually([&] { return std::ranges::count(app_.calls(), std::string("Stop")) >= kStops; },
                                  testkit::kPatience, std::chrono::milliseconds(5)))
      << "every Stop reaches the application";
  EXPECT_EQ(Client(server_.port()).request("GET", "/v1/state").body, kState);

  app_.releaseStop();
  for (auto& stop : stops) EXPECT_EQ(stop.get().status, 200u);
  // Each extra I/O thread leaves after the next handler it runs, or when it next wakes.
  std::size_t now = threadCount();
  // Polls for at most 500 rounds of 10 ms, at least five seconds in all. The request in each round
  // gives the extra threads a handler to run, after which they can leave.
  for (int i = 0; i < 500 && now > before; ++i) {
    Client(server_.port()).request("GET", "/v1/state");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = threadCount();
  }
  // Fewer threads than the baseline are fine; only a surplus means that some stayed.
  EXPECT_LE(now, before);
}

TEST_F(ServerTest, ConcurrentPutsOfBothFieldsBothTakeEffect) {
  app_.setConfiguration({base::Duration(1'000'000), "old.h5"});
  // Both fields get a new value in each round, so a lost update shows as the value of the round
  // before. Round 3, for example, sends 5 and "r3" and expects 5'000'000 and "r3".
  for (int round = 0; round < 20; ++round) {
    auto exposure = std::async(std::launch::async, [&] {
      return Client(server_.port())
          .request("PUT", "/v1/config/exposure-time", "{\"value\":" + std::to_string(round + 2) + "}");
    });
    auto filename = std::async(std::launch::async, [&] {
      return Client(server_.port()).request("PUT", "/v1/config/filename", fmt::format(R"({{"value":"r{}"}})", round));
    });
    EXPECT_EQ(exposure.get().status, 200u);
    EXPECT_EQ(filename.get().status, 200u);
    EXPECT_EQ(app_.configuration(),
              (types::Configuration{base::Duration((round + 2) * 1'000'000), fmt::format("r{}", round)}));
  }
  // Each PUT is one step of the application, never a read followed by a write-back.
  for (const auto& call : app_.calls()) EXPECT_EQ(call, "UpdateConfiguration");
}

TEST(ServerLifecycleTest, ShutdownClosesIdleKeepAliveConnections) {
  FakeApplication app;
  auto server = std::make_unique<RunningServer>(app);
  Client client(server->port());
  EXPECT_EQ(client.request("GET", "/v1/state").status, 200u);
  // The client has sent nothing more and has not closed, so the server has to end the idle
  // connection itself.
  server.reset();  // joins every connection thread although the client keeps its connection
  EXPECT_TRUE(client.closedByServer());
}

TEST(ServerLifecycleTest, ServeSucceedsAfterShutdown) {
  FakeApplication app;
  auto listening = HttpServer::New(0, app, testBuildMeta()).Listen();
  ASSERT_TRUE(listening.has_value());
  (*listening)->shutdown();
  // The shutdown came first, so serve must remember it and return success at once; otherwise this
  // call would block forever.
  EXPECT_TRUE((*listening)->serve().has_value());
}

TEST(ServerLifecycleTest, PortInUseFailsAfterLogLine) {
  FakeApplication app;
  RunningServer first(app);
  base::LogCapture log;

  const auto served = HttpServer::New(first.port(), app, testBuildMeta()).ServeForever();

  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text(), "listen tcp :" + std::to_string(first.port()) + ": bind: address already in use");
  // The line is logged before the port is bound, which is why it appears although listening fails.
  EXPECT_THAT(log.messages(), ElementsAre("Control interface serving on :" + std::to_string(first.port())));
}

// The port the system chose is the one clients need: the log names it once it is bound.
TEST(ServerLifecycleTest, PortZeroLogsThePortItListensOn) {
  FakeApplication app;
  base::LogCapture log;

  auto listening = HttpServer::New(0, app, testBuildMeta()).Listen();

  ASSERT_TRUE(listening.has_value());
  const std::uint16_t port = (*listening)->port();
  EXPECT_NE(port, 0u);
  EXPECT_THAT(log.messages(), ElementsAre("Control interface serving on :0",
                                          "Control interface listening on :" + std::to_string(port)));
  // Nothing calls serve in this test: a bound and listening socket is enough for a client to
  // connect.
  Client client(port);
  (*listening)->shutdown();
}

TEST(ServerLifecycleTest, InvalidPortFails) {
  FakeApplication app;
  // The values just outside 0 to 65535. Cut down to 16 bits, 65536 would become 0 and silently
  // pick a free port, so the check must see the wide value.
  for (const std::int64_t port : {-1L, 65536L}) {
    const auto served = HttpServer::New(port, app, testBuildMeta()).ServeForever();
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error().text(), "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
}

// Repeats the full cycle of listening, serving one request and joining. The client is declared
// after the server and so disconnects before the server is destroyed.
TEST(ServerLifecycleTest, ManyServersComeAndGo) {
  FakeApplication app;
  for (int i = 0; i < 20; ++i) {
    RunningServer server(app);
    Client client(server.port());
    EXPECT_EQ(client.request("GET", "/v1/state").status, 200u);
  }
}

}  // namespace
}  // namespace httpserver::testing
