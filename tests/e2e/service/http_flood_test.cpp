// The control interface under traffic that is not a well-behaved client: more connections than
// the process has descriptors for, and connections that never send a request.

#include <chrono>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include "service_fixture.h"
#include "support/raw_connection.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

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
    for (int i = 0; i < 200 && stateWithin(controlPort, 1s) != 200; ++i) std::this_thread::sleep_for(10ms);
  }
};

// Three times as many connections as the descriptors allow, during a series: the process lives,
// the series goes on, and once the flood has gone the state is served again.
TEST_F(HttpFloodTest, OutlivesConnectionsBeyondItsDescriptors) {
  constexpr int kFiles = 64;
  startWithDescriptorLimit(kFiles);
  put("exposure-time", "60000");
  ASSERT_EQ(http(controlPort, "POST", "/v1/start").status, 200);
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
  EXPECT_EQ(http(controlPort, "POST", "/v1/stop").status, 200);
  EXPECT_TRUE(service->awaitOut("series-end"));
  EXPECT_THAT(service->err(), HasSubstr("http: accepting again after"));
}

// Idle connections up to the cap do not keep others out; over the cap a connection is told so
// and closed; the idle ones are closed once the header time has passed.
TEST_F(HttpFloodTest, IdleConnectionsAreCappedAndTimedOut) {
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
  // Below the cap a request is answered at once, idle connections or not.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stateWithin(controlPort, 1s), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  for (int i = 0; i < kOver; ++i) {
    idle.push_back(std::make_unique<RawConnection>(controlPort));
    ASSERT_TRUE(idle.back()->connected());
  }
  int refused = 0;
  for (int i = kIdle; i < kIdle + kOver; ++i) {
    const auto reply = idle[static_cast<std::size_t>(i)]->readUntilClosed(200ms);
    if (!reply) continue;  // served: still open
    EXPECT_EQ(statusOf(*reply), 503);
    EXPECT_THAT(*reply, HasSubstr(R"({"error": "too many connections"})"));
    ++refused;
  }
  // The state request's session may still be winding down when the first of these arrive.
  EXPECT_GE(refused, kIdle + kOver - kCap);
  EXPECT_LE(refused, kIdle + kOver - kCap + 1);

  // Every idle connection is closed by the header time (10 s), and none much earlier.
  for (auto& c : idle) EXPECT_TRUE(c->readUntilClosed(20s).has_value());
  EXPECT_GT(std::chrono::steady_clock::now() - opened, 9s);
  EXPECT_EQ(stateWithin(controlPort, 1s), 200);
  EXPECT_THAT(service->err(), HasSubstr("http: too many connections (128): refusing new ones"));
  EXPECT_FALSE(service->awaitExit(0ms).has_value());
}

}  // namespace
}  // namespace e2e
