// The service under a low limit on open descriptors: a flood of stray connections on the data
// port neither takes the control interface down nor makes the process spin, and a limit too low
// to serve with is refused at start-up instead of a service that claims to serve and never answers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "support/raw_connection.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using httpcore::testing::request;

const std::string kShortageStarts = "turning new connections away until descriptors are free";
const std::string kShortageEnds = "data port: descriptors free again, after turning away";

// CPU time (user and system) the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  long user = 0;
  long system = 0;
  // After the name: state and ten more fields, then utime and stime.
  if (std::sscanf(stat.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &user, &system) != 2) {
    return -1;
  }
  return user + system;
}

// A TCP connection to a loopback port that never sends a byte; connecting does not wait.
class StrayConnection {
 public:
  explicit StrayConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ >= 0) ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~StrayConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  StrayConnection(const StrayConnection&) = delete;
  StrayConnection& operator=(const StrayConnection&) = delete;

 private:
  int fd_;
};

// The reply to a GET /v1/state over a fresh connection; nothing if none came in time. A client
// that waits as long as it takes would be answered once libzmq's handshake interval (30 s) has
// dropped the strays.
std::optional<std::string> stateWithin(int port, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.connected() || !c.send("GET /v1/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return std::nullopt;
  return c.readUntilClosed(timeout);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class DescriptorLimitsTest : public ServiceTest {
 protected:
  // The service's command line as startService runs it, but with at most `files` open descriptors.
  std::vector<std::string> limitedServeArgs(int files) {
    std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(files) + " && exec \"$0\" \"$@\""};
    for (const auto& a : serveArgs(ini("event_rate = 100000\n"))) args.push_back(a);
    return args;
  }
};

// Twice as many stray connections as the process may open descriptors: the data port turns away
// those that would take the control interface's descriptors, says so once while they stay, and
// holds on to the rest until they leave; then a receiver connects and a series runs.
TEST_F(DescriptorLimitsTest, StrayFloodOnTheDataPortLeavesTheControlInterfaceServing) {
  constexpr int kFiles = 128;
  service = std::make_unique<Process>(limitedServeArgs(kFiles));
  ASSERT_TRUE(service->awaitErr("Control interface serving on")) << service->err();
  ASSERT_TRUE(awaitState(R"("state":"READY")"));
  {
    std::vector<std::unique_ptr<StrayConnection>> strays;
    for (int i = 0; i < 2 * kFiles; ++i) strays.push_back(std::make_unique<StrayConnection>(dataPort));
    EXPECT_TRUE(service->awaitErr(kShortageStarts, 5s)) << service->err();

    // Generous: a listener that retries a failed accept at once costs most of a core.
    const long before = cpuTicks(service->pid());
    std::this_thread::sleep_for(1s);
    const long used = cpuTicks(service->pid()) - before;
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in a second of waiting";

    for (int i = 0; i < 3; ++i) {
      const auto reply = stateWithin(controlPort, 2s);
      ASSERT_TRUE(reply.has_value()) << "no answer to GET /v1/state";
      EXPECT_EQ(statusOf(*reply), 200);
      EXPECT_THAT(*reply, HasSubstr(R"("connected_clients":0)"));  // no stray counts
    }
    EXPECT_EQ(count(service->err(), kShortageStarts), 1U) << service->err();
  }

  auto r = receiver(1);
  put("exposure-time", "1000");
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  EXPECT_EQ(r->awaitExit(), 0) << r->err();
  EXPECT_THAT(r->out(), HasSubstr("series 1 complete"));
  // When the strays leave, those still queued in the listen backlog are accepted at once and may
  // fill the descriptors once more: at most one shortage more, and every shortage ends.
  const auto starts = count(service->err(), kShortageStarts);
  EXPECT_GE(starts, 1U);
  EXPECT_LE(starts, 2U) << service->err();
  EXPECT_EQ(count(service->err(), kShortageEnds), starts) << service->err();
  EXPECT_FALSE(service->awaitExit(0ms).has_value());
}

// Too few descriptors to serve with: a start-up failure with the limit named, before the control
// interface claims to serve.
TEST_F(DescriptorLimitsTest, TooFewDescriptorsFailAtStartUp) {
  for (const int files : {16, 63}) {
    SCOPED_TRACE(files);
    const auto f = run(limitedServeArgs(files));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out,
              fmt::format("error: could not serve application: too few file descriptors: the limit is {} (ulimit "
                          "-n), the service needs at least 64\n",
                          files));
    EXPECT_THAT(f.err, Not(HasSubstr("Control interface serving on")));
  }
  service = std::make_unique<Process>(limitedServeArgs(64));
  ASSERT_TRUE(service->awaitErr("Control interface serving on")) << service->err();
  EXPECT_TRUE(awaitState(R"("state":"READY")"));
}

}  // namespace
}  // namespace e2e
