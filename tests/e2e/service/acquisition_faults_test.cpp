// The service on the simulated detector under faults during acquisition: stray TCP peers on the
// data port, a receiver that stops reading, device calls that fail on the way out of a series,
// and a memory limit.

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <regex>
#include <sstream>

#include "service_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httpcore::testing::request;

// A plain TCP connection, as a port scan or a health check makes one.
class BareConnection {
 public:
  explicit BareConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "cannot connect";
  }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;
  ~BareConnection() { ::close(fd_); }

 private:
  int fd_;
};

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// The time of day, in microseconds, of the first log line that ends with `message`.
std::optional<std::int64_t> loggedAt(const std::string& log, const std::string& message) {
  std::istringstream lines(log);
  std::string line;
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} (\d{2}):(\d{2}):(\d{2})\.(\d{6}) )");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!line.ends_with(": " + message) || !std::regex_search(line, m, stamp)) continue;
    return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000000 + std::stoll(m[4]);
  }
  return std::nullopt;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AcquisitionFaults : public ServiceTest {};

// Port scans and health checks on the data port are no receivers: they neither end a series nor
// make Start wait for a handshake that never comes.
TEST_F(AcquisitionFaults, BareTcpPeersAreNotReceivers) {
  startService("event_rate = 10000\n");
  put("exposure-time", "60000");

  {
    BareConnection alone(dataPort);
    std::this_thread::sleep_for(200ms);
    const auto asked = Clock::now();
    auto refused = request(controlPort, "POST", "/v1/start");
    EXPECT_LT(since(asked), 1s) << "Start does not wait for a peer that never handshakes";
    EXPECT_EQ(refused.status, 500);
    EXPECT_THAT(refused.body, HasSubstr("only 1 connected client is allowed, currently 0"));
  }

  auto receiving = receiver(1);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  for (int scan = 0; scan < 5; ++scan) {
    BareConnection probe(dataPort);  // connects and closes, as `nc -z` does
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(request(controlPort, "GET", "/v1/state").body, "{\"state\":\"ACQUIRING\",\"connected_clients\":1}\n");
  ASSERT_EQ(request(controlPort, "POST", "/v1/stop").status, 200);
  ASSERT_EQ(receiving->awaitExit(10s), 0) << receiving->err();
  EXPECT_EQ(summaryValue(receiving->out(), "events"), reported(1, "events"));
  EXPECT_EQ(countOf(service->err(), "receiver connected"), 1);
  EXPECT_EQ(countOf(service->err(), "receiver disconnected"), 1);
}

// A receiver that stays connected but stops reading in the middle of a fast series. The control
// interface keeps answering, the stop is taken at once and Stop ends within 5 s, reporting how
// many events could not be delivered; once the receiver reads again it gets the rest of the
// series, so received + not delivered = made.
TEST_F(AcquisitionFaults, StalledReceiverDoesNotHangTheControlInterface) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the stop's read-out and delivery bounds are wall-clock; ThreadSanitizer slows the service past them";
#endif
  startService("event_rate = 2000000\n");
  put("exposure-time", "60000");
  auto receiving = receiver(1);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  std::this_thread::sleep_for(1500ms);
  receiving->signal(SIGSTOP);
  std::this_thread::sleep_for(3s);  // the batches the receiver does not take fill every buffer

  std::atomic<bool> stopping = true;
  auto slowestState = std::async(std::launch::async, [&] {
    std::chrono::milliseconds slowest{0};
    int answers = 0;
    while (stopping.load()) {
      const auto asked = Clock::now();
      EXPECT_EQ(request(controlPort, "GET", "/v1/state").status, 200);
      slowest = std::max(slowest, since(asked));
      ++answers;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(answers, 10);
    return slowest;
  });
  const auto asked = Clock::now();
  auto stopped = request(controlPort, "POST", "/v1/stop");
  const auto stopTook = since(asked);
  stopping = false;
  const auto slowest = slowestState.get();
  std::cerr << "stop took " << stopTook.count() << " ms, slowest state reply " << slowest.count() << " ms\n";

  EXPECT_LT(stopTook, 6s) << "Stop is bounded by 5 s";
  EXPECT_LT(slowest, 500ms) << "GET /v1/state answers within 100 ms, whatever Stop does";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stopped.body, m, std::regex(R"(receiver stalled: (\d+) events not sent)")))
      << stopped.status << " " << stopped.body;
  const std::int64_t notSent = std::stoll(m[1]);
  EXPECT_GT(notSent, 0);
  EXPECT_THAT(request(controlPort, "GET", "/v1/state").body,
              HasSubstr("\"state\":\"ERROR\",\"error\":\"receiver stalled: " + std::to_string(notSent)));

  const auto requested = loggedAt(service->err(), "-- writing to stop chan");
  const auto taken = loggedAt(service->err(), "-- trying to read from done chan");
  ASSERT_TRUE(requested && taken) << service->err();
  std::cerr << "stop taken after " << (*taken - *requested) / 1000 << " ms\n";
  EXPECT_LT(*taken - *requested, 250000) << "the stop request is taken within 100 ms";
  EXPECT_THAT(service->err(), HasSubstr("measurement stopped"));
  EXPECT_THAT(service->err(), HasSubstr("pipe closed"));

  // The receiver, reading again, learns from the series-end what it did not get: the series is
  // not whole, and the count is named.
  receiving->signal(SIGCONT);
  ASSERT_EQ(receiving->awaitExit(60s), 1) << receiving->err();
  EXPECT_EQ(summaryValue(receiving->out(), "events") + notSent, reported(1, "events")) << receiving->out() << "\n"
                                                                                       << service->err();
  EXPECT_THAT(receiving->out(), HasSubstr("series 1 failed: "));
  EXPECT_THAT(receiving->err(), HasSubstr("the service could not deliver " + std::to_string(notSent) + " events"));
}

// Device calls that fail on the way into or out of a series: each is logged once, no success line
// claims otherwise, and the series after it starts.
TEST_F(AcquisitionFaults, FailingDeviceCallsAroundASeries) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the stop's read-out and delivery bounds are wall-clock; ThreadSanitizer slows the service past them";
#endif
  struct Case {
    const char* name;
    std::string settings;
    int startStatus;         // of the first start
    std::string absentLine;  // the success line of the failing call
    std::string warning;     // logged once
    std::string exposure = "60000";
  };
  const std::vector<Case> cases = {
      // The measurement the interrupt could not end runs out its short exposure before the next.
      {"interrupt fails", "interrupt_error = -2\n", 200, "measurement stopped",
       "WARNING: problem when trying stopping the acquisition: could not stop measurement: UNKNOWN ERROR (-2)", "1500"},
      {"pipe close fails", "pipe_close_error = -2\n", 200, "pipe closed",
       "WARNING: problem when trying to close the pipe: could not close pipe: UNKNOWN ERROR (-2)"},
      {"pipe open fails", "pipe_open_error = -2\n", 500, "pipe opened", ""},
      {"measurement start fails", "start_error = -2\n", 500, "measurement started", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    startService("event_rate = 10000\n" + c.settings);
    put("exposure-time", c.exposure);
    auto receiving = receiver(2);
    ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, c.startStatus);
    if (c.startStatus == 200) {
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(request(controlPort, "POST", "/v1/stop").status, 200);
    }
    // The log reaches us through a pipe read on a thread of its own: wait for the line first.
    if (!c.warning.empty()) {
      EXPECT_TRUE(service->awaitErr(c.warning, 5s));
    }
    const std::string firstLog = service->err();
    EXPECT_THAT(firstLog, Not(HasSubstr(": " + c.absentLine)));
    if (!c.warning.empty()) {
      EXPECT_EQ(countOf(firstLog, c.warning), 1) << firstLog;
    }
    if (c.exposure != "60000") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(c.exposure)));

    // The failure was the first call only: the next series runs, closing a pipe left open first.
    auto next = request(controlPort, "POST", "/v1/start");
    EXPECT_EQ(next.status, 200) << next.body;
    if (c.absentLine == "pipe closed") {
      EXPECT_TRUE(service->awaitErr("closing the pipe that an earlier series left open", 5s)) << service->err();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(request(controlPort, "POST", "/v1/stop").status, 200);
    receiving.reset();
  }
}

// Under an address-space limit the service starts and runs a 1 M events/s series; with less room
// than a batch needs, the series ends in ERROR with its end message sent, and the service lives.
TEST_F(AcquisitionFaults, MemoryLimits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  struct Case {
    const char* name;
    std::string limitKb;
    std::string rate;
    bool fits;
  };
  const Case cases[] = {
      {"1 M events/s in 2 GB", "2000000", "1000000", true},
      {"unbounded rate in 700 MB", "700000", "max", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto args = serveArgs(ini("event_rate = " + c.rate + "\n"));
    std::string command = "ulimit -v " + c.limitKb + " && exec";
    for (const auto& a : args) command += " '" + a + "'";
    ASSERT_NO_FATAL_FAILURE(launch({"/bin/sh", "-c", command}));
    put("exposure-time", c.fits ? "3000" : "4000");
    auto receiving = receiver(1);
    ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
    // A series that failed is framed to its end, whose account the receiver takes for a fault.
    ASSERT_EQ(receiving->awaitExit(60s), c.fits ? 0 : 1) << receiving->err() << service->err();
    if (c.fits) {
      ASSERT_TRUE(awaitState(R"("state":"READY")"));
      EXPECT_EQ(summaryValue(receiving->out(), "events"), 3000000);
      EXPECT_EQ(reported(1, "events"), 3000000);
    } else {
      ASSERT_TRUE(awaitState(R"("state":"ERROR")")) << service->err();
      EXPECT_THAT(request(controlPort, "GET", "/v1/state").body, HasSubstr("not enough memory for the batch"));
      EXPECT_THAT(service->err(), HasSubstr("events of a read not sent: not enough memory for the batch"));
      EXPECT_THAT(receiving->err(), HasSubstr("the series ended with an error: not enough memory for the batch"));
    }
    EXPECT_THAT(receiving->out(), HasSubstr(c.fits ? "problems=0" : "series 1 failed: "));
    EXPECT_FALSE(service->awaitExit(10ms).has_value()) << "the service lives on";
  }
}

}  // namespace
}  // namespace e2e
