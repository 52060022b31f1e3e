// The control interface under traffic that is not a well-behaved client: more connections than
// the process has descriptors for, and connections that never send a request.

#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "support/raw_connection.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using httpcore::testing::request;

const std::string kStateRequest = "GET /v1/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A GET /v1/state over a fresh connection, with its reply's status; 0 if none came in time.
int stateWithin(int port, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.connected() || !c.send(kStateRequest)) return 0;
  const auto reply = c.readUntilClosed(timeout);
  return reply ? statusOf(*reply) : 0;
}

class HttpFloodTest : public ServiceTest {
 protected:
  // The service as startService runs it, but with at most `files` open descriptors.
  void startWithDescriptorLimit(int files) {
    std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(files) + " && exec \"$0\" \"$@\""};
    for (const auto& a : serveArgs(ini("event_rate = 0\n"), true)) args.push_back(a);
    service = std::make_unique<Process>(args);
    ASSERT_TRUE(service->awaitErr("Control interface serving on")) << service->err();
    ASSERT_TRUE(testkit::eventually([&] { return stateWithin(controlPort, 1s) == 200; }, testkit::kPatience, 10ms))
        << "the control port answers";
  }
};

// Three times as many connections as the descriptors allow, during a series: the process lives,
// the series goes on, and once the flood has gone the state is served again.
TEST_F(HttpFloodTest, OutlivesConnectionsBeyondItsDescriptors) {
  constexpr int kFiles = 64;
  startWithDescriptorLimit(kFiles);
  put("exposure-time", "60000");
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  {
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 3 * kFiles; ++i) {
      flood.push_back(std::make_unique<RawConnection>(controlPort));
      // Some send half a request, some a whole one, most nothing.
      if (i % 3 == 1) flood.back()->send("GET /v1/st");
      if (i % 7 == 2) flood.back()->send(kStateRequest);
    }
    ASSERT_TRUE(service->awaitErr("accept failed: too many open files; retrying", 10s)) << service->err();
  }
  EXPECT_EQ(stateWithin(controlPort, 5s), 200);
  EXPECT_FALSE(service->awaitExit(0ms).has_value());
  EXPECT_TRUE(awaitState(R"("state":"ACQUIRING")", 2s));
  EXPECT_EQ(request(controlPort, "POST", "/v1/stop").status, 200);
  EXPECT_TRUE(service->awaitOut("series-end"));
  EXPECT_THAT(service->err(), HasSubstr("http: accepting again after"));
}

// Idle connections do not keep others out: below the cap a request is answered at once; over it
// each newcomer takes the place of the connection that has waited longest for a request, which
// is closed unanswered; the rest are closed once the header time has passed.
TEST_F(HttpFloodTest, IdleConnectionsMakeRoomAndAreTimedOut) {
  constexpr int kCap = 128;
  constexpr int kIdle = 100;
  constexpr int kOver = 40;
  startService("event_rate = 0\n", true);
  const auto opened = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>(controlPort));
    ASSERT_TRUE(idle.back()->connected());
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stateWithin(controlPort, 1s), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  for (int i = 0; i < kOver; ++i) {
    idle.push_back(std::make_unique<RawConnection>(controlPort));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::this_thread::sleep_for(300ms);  // time for the ones asked to close
  int closedEarly = 0;
  for (auto& c : idle) {
    const auto reply = c->readUntilClosed(5ms);
    if (!reply) continue;  // still open
    EXPECT_EQ(*reply, "") << "closed unanswered, never refused";
    ++closedEarly;
  }
  // The state request's session may still be winding down when the first of these arrive.
  EXPECT_GE(closedEarly, kIdle + kOver - kCap - 1);
  EXPECT_LE(closedEarly, kIdle + kOver - kCap);
  EXPECT_EQ(stateWithin(controlPort, 1s), 200) << "a newcomer beside a full house of idle connections";

  // Every idle connection left is closed by the header time (10 s), and none much earlier.
  for (auto& c : idle) EXPECT_TRUE(c->readUntilClosed(20s).has_value());
  EXPECT_GT(std::chrono::steady_clock::now() - opened, 9s);
  EXPECT_EQ(stateWithin(controlPort, 1s), 200);
  EXPECT_THAT(service->err(),
              HasSubstr("http: at the limit of 128 connections: closing those longest without a request"));
  EXPECT_THAT(service->err(), ::testing::Not(HasSubstr("refusing new ones")));
  EXPECT_FALSE(service->awaitExit(0ms).has_value());
}

// A client that holds the whole cap in keep-alive connections, each having made one request,
// locks nobody out: a newcomer's GET /v1/state and POST /v1/stop are answered within 1 s.
TEST_F(HttpFloodTest, KeepAliveConnectionsCannotLockOutANewcomer) {
  constexpr int kCap = 128;
  startService("event_rate = 0\n", true);
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (int i = 0; i < kCap; ++i) {
    kept.push_back(std::make_unique<RawConnection>(controlPort));
    ASSERT_TRUE(kept.back()->send("GET /v1/state HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::this_thread::sleep_for(300ms);  // every request answered; the connections wait idle
  for (const auto& [method, target] : {std::pair{"GET", "/v1/state"}, std::pair{"POST", "/v1/stop"}}) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(request(controlPort, method, target).status, 200) << method << " " << target;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << method << " " << target;
  }
}

// Clients that keep the whole cap with requests they send a byte at a time, some in the header,
// some in the body, lock nobody out either: each newcomer takes the place of the one that has gone
// longest without completing a request, so every GET /v1/state is answered and a POST /v1/stop
// gets in; what made room is counted in /metrics.
TEST_F(HttpFloodTest, SlowClientsCannotLockOutStateOrStop) {
  constexpr int kCap = 128;
  startService("event_rate = 0\n", true);
  std::vector<std::unique_ptr<RawConnection>> slow;
  std::stop_source stop;
  std::mutex mutex;
  // One byte every 200 ms on each connection, to those still open, replacing those closed.
  std::jthread trickle([&] {
    for (int round = 0; !stop.stop_requested(); ++round) {
      {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < slow.size(); ++i) {
          if (slow[i]->send("x")) continue;
          slow[i] = std::make_unique<RawConnection>(controlPort);
          slow[i]->send(i % 2 == 0 ? "GET /v1/state HTTP/1.1\r\nX-Slow: "
                                   : "PUT /v1/config/filename HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n");
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  {
    std::lock_guard lock(mutex);
    for (int i = 0; i < kCap; ++i) {
      slow.push_back(std::make_unique<RawConnection>(controlPort));
      ASSERT_TRUE(slow.back()->send(i % 2 == 0 ? "GET /v1/state HTTP/1.1\r\nX-Slow: "
                                               : "PUT /v1/config/filename HTTP/1.1\r\nHost: x\r\n"
                                                 "Content-Length: 4096\r\n\r\n"));
    }
  }
  std::this_thread::sleep_for(500ms);
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 30; ++i) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(stateWithin(controlPort, 2s), 200) << "request " << i;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
  }
  EXPECT_EQ(request(controlPort, "POST", "/v1/stop").status, 200);
  std::cerr << "slowest GET /v1/state beside 128 slow clients: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  EXPECT_LT(slowest, 1s);
  const auto metrics = request(controlPort, "GET", "/metrics").body;
  EXPECT_THAT(metrics, ::testing::ContainsRegex("\nmorv_http_connections_closed_for_room_total [1-9]"));
  EXPECT_THAT(metrics, HasSubstr("\nmorv_http_connections_refused_total 0\n"));
  stop.request_stop();
}

}  // namespace
}  // namespace e2e
