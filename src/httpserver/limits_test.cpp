// The bounds on what one client may hold of the server: connections, and time for each step of
// a request, with limits shortened so that each test takes well under a second.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "httpcore/test_support.h"
#include "httpserver/test_support.h"

namespace httpserver::testing {
namespace {

using httpcore::testing::Client;
using httpcore::testing::Reply;

using namespace std::chrono_literals;

httpcore::Limits shortLimits() {
  httpcore::Limits limits;
  limits.maxConnections = 3;
  limits.headerTimeout = 300ms;
  limits.bodyTimeout = 300ms;
  limits.idleTimeout = 300ms;
  limits.writeTimeout = 300ms;
  return limits;
}

class LimitsTest : public ::testing::Test {
 protected:
  // True when the server closes the connection between `after` and `before` from now.
  static ::testing::AssertionResult closedBetween(Client& client, std::chrono::milliseconds after,
                                                  std::chrono::milliseconds before) {
    const auto begin = std::chrono::steady_clock::now();
    const bool closed = client.closedByServer();
    const auto took = std::chrono::steady_clock::now() - begin;
    if (!closed) return ::testing::AssertionFailure() << "not closed";
    if (took < after || took > before) {
      return ::testing::AssertionFailure()
             << "closed after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    return ::testing::AssertionSuccess();
  }

  FakeApplication app_;
  RunningServer server_{app_, testBuildMeta(), shortLimits()};
};

struct StalledCase {
  std::string name;
  std::string sent;  // what the client sends before it stops
};

class StalledRequestTest : public LimitsTest, public ::testing::WithParamInterface<StalledCase> {};

// A client that stops part-way is closed by the deadline of the step it stopped in, and nothing
// of its request reaches the application.
TEST_P(StalledRequestTest, IsClosedByItsDeadline) {
  Client client(server_.port());
  if (!GetParam().sent.empty()) client.send(GetParam().sent);
  EXPECT_TRUE(closedBetween(client, 200ms, 5s));
  EXPECT_TRUE(app_.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StalledRequestTest,
    ::testing::Values(StalledCase{"NothingSent", ""}, StalledCase{"HalfAHeader", "GET /v1/st"},
                      StalledCase{"HalfABody",
                                  "PUT /v1/config/filename HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{\"va"},
                      StalledCase{"HalfAChunkedBody",
                                  "PUT /v1/config/filename HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "4\r\n{\"va\r\n"}),
    [](const ::testing::TestParamInfo<StalledCase>& p) { return p.param.name; });

TEST_F(LimitsTest, IdleKeepAliveConnectionIsClosed) {
  Client client(server_.port());
  EXPECT_EQ(client.request("GET", "/v1/state").status, 200u);
  EXPECT_TRUE(closedBetween(client, 200ms, 5s));
}

// A client that trickles its header in keeps no connection longer than the header's deadline.
TEST_F(LimitsTest, HeaderDeadlineCountsFromTheFirstByte) {
  Client client(server_.port());
  const auto begin = std::chrono::steady_clock::now();
  for (const char c : std::string("GET /v1/state HTTP/1.1\r\nX-Slow: yes")) {
    client.trySend(std::string(1, c));
    std::this_thread::sleep_for(20ms);
    if (std::chrono::steady_clock::now() - begin > 600ms) break;
  }
  EXPECT_TRUE(closedBetween(client, 0ms, 5s));
  EXPECT_TRUE(app_.calls().empty());
}

// The deadlines never cut an operation that is running: a Stop that takes longer than all of
// them still gets its reply on its connection.
TEST_F(LimitsTest, RunningOperationIsNeverCut) {
  app_.blockStop();
  Client client(server_.port());
  std::future<Reply> stopped = std::async(std::launch::async, [&] { return client.request("POST", "/v1/stop"); });
  app_.waitUntilStopEntered();
  std::this_thread::sleep_for(1s);
  app_.releaseStop();
  EXPECT_EQ(stopped.get().status, 200u);
}

// Over the cap with every connection busy (here in a Stop that blocks), a newcomer is refused.
// Once they wait idle again, the next newcomer is served.
TEST_F(LimitsTest, ConnectionsOverTheCapAreRefusedWhileNoneIsIdle) {
  const std::size_t cap = shortLimits().maxConnections;
  app_.blockStop();
  std::vector<std::unique_ptr<Client>> held;
  std::vector<std::future<Reply>> stops;
  for (std::size_t i = 0; i < cap; ++i) {
    held.push_back(std::make_unique<Client>(server_.port()));
    stops.push_back(
        std::async(std::launch::async, [client = held.back().get()] { return client->request("POST", "/v1/stop"); }));
    app_.waitUntilStopEntered(static_cast<int>(i + 1));
  }
  Client over(server_.port());
  over.send("GET /v1/state HTTP/1.1\r\nHost: x\r\n\r\n");
  const Reply refused = over.receive();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"error": "too many connections"})");
  EXPECT_THAT(refused.contentTypes, ::testing::ElementsAre("application/json"));
  EXPECT_TRUE(over.closedByServer());

  // Once they wait idle, one of them makes room (which one depends on the order their replies
  // went out; the order is pinned below).
  app_.releaseStop();
  for (auto& stopped : stops) EXPECT_EQ(stopped.get().status, 200u);
  Client next(server_.port());
  EXPECT_EQ(next.request("GET", "/v1/state").status, 200u);
}

// Neither idle keep-alive connections, new ones that have sent nothing yet, nor clients part-way
// through a request can lock anyone out: each newcomer over the cap is served in the place of the
// connection that has gone longest without completing a request. Only a request being handled
// keeps its connection; with every connection busy so, a newcomer is refused.
TEST_F(LimitsTest, ConnectionsWithoutARequestMakeRoomForNewcomers) {
  const std::size_t cap = shortLimits().maxConnections;
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < cap; ++i) {
    idle.push_back(std::make_unique<Client>(server_.port()));
    if (i > 0) {
      EXPECT_EQ(idle.back()->request("GET", "/v1/state").status, 200u);
    }
  }
  // The first one has sent nothing: it has waited longest, and goes first.
  for (std::size_t round = 0; round < cap; ++round) {
    Client newcomer(server_.port());
    EXPECT_EQ(newcomer.request("POST", "/v1/stop").status, 200u) << "round " << round;
    EXPECT_TRUE(idle[round]->closedByServer()) << "round " << round;
  }

  // Half a header, and half a body: those have waited longest, and make room in that order.
  Client halfHeader(server_.port());
  halfHeader.send("GET /v1/sta");
  Client halfBody(server_.port());
  halfBody.send("PUT /v1/config/filename HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{\"va");
  app_.blockStop();
  Client stopping(server_.port());
  auto stopped = std::async(std::launch::async, [&] { return stopping.request("POST", "/v1/stop"); });
  app_.waitUntilStopEntered(static_cast<int>(cap + 1));
  Client first(server_.port());
  EXPECT_EQ(first.request("GET", "/v1/state").status, 200u);
  EXPECT_TRUE(halfHeader.closedByServer());
  Client second(server_.port());
  EXPECT_EQ(second.request("GET", "/v1/state").status, 200u);
  EXPECT_TRUE(halfBody.closedByServer());

  // Now every connection but the Stop's has completed a request and waits: the one that did so
  // first makes room. With the other two in Stops as well, a newcomer finds none.
  Client third(server_.port());
  EXPECT_EQ(third.request("GET", "/v1/state").status, 200u);
  EXPECT_TRUE(first.closedByServer());
  std::vector<std::future<Reply>> stops;
  for (Client* client : {&second, &third}) {
    stops.push_back(std::async(std::launch::async, [client] { return client->request("POST", "/v1/stop"); }));
  }
  app_.waitUntilStopEntered(static_cast<int>(cap + 3));
  Client over(server_.port());
  over.send("GET /v1/state HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(over.receive().status, 503u);
  app_.releaseStop();
  EXPECT_EQ(stopped.get().status, 200u);
  for (auto& s : stops) EXPECT_EQ(s.get().status, 200u);
}

// A client that sends requests without reading the replies is closed once a reply waits longer
// than the write deadline; the server does not buffer replies without end.
TEST_F(LimitsTest, ReplyNotTakenClosesTheConnection) {
  Client client(server_.port());
  client.shrinkReceiveBuffer();
  std::string requests;
  constexpr int kRequests = 100'000;
  for (int i = 0; i < kRequests; ++i) requests += "GET /v1/state HTTP/1.1\r\nHost: x\r\n\r\n";
  std::jthread sender([&] { client.trySend(requests); });
  std::this_thread::sleep_for(2s);
  const std::string replies = client.readAll();
  sender.join();
  std::size_t count = 0;
  for (auto at = replies.find("HTTP/1.1 200"); at != std::string::npos; at = replies.find("HTTP/1.1 200", at + 1)) {
    ++count;
  }
  EXPECT_LT(count, static_cast<std::size_t>(kRequests));
}

}  // namespace
}  // namespace httpserver::testing
