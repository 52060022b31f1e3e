// The built service on the simulated detector against what meets a data port in the field: stray
// peers of every kind during a series, a second receiver, a Start that gets no thread, a device
// that reads out slowly at Stop, and a terminating signal while the receiver lags. Every event
// the detector made either reaches the receiver or is counted.

#include <gmock/gmock.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>

#include "service_fixture.h"
#include "skarnel/raw_pull_peer_test.h"
#include "skarnel/stray_peers_test.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httpcore::testing::request;
using skarnel::testing::strayKinds;
using skarnel::testing::StrayPeer;

// A value of a series' summary line of the receiver ("series N complete: ... key=value", or
// another word of how it ended in place of "complete"); -1 if there is none.
std::int64_t seriesValue(const std::string& out, int series, const std::string& key) {
  std::smatch m;
  const std::regex line("series " + std::to_string(series) +
                        " (complete|stopped|failed|incomplete|cut short):[^\\n]* " + key + "=(\\d+)");
  if (!std::regex_search(out, m, line)) return -1;
  return std::stoll(m[2]);
}

// The first number in the service's log that `pattern` (with one group) finds; 0 if none.
std::int64_t loggedCount(const std::string& log, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(pattern))) return 0;
  return std::stoll(m[1]);
}

class DataPortFaults : public ServiceTest {};

// A stray peer of each kind connects during a running series and stays until it ends: it is
// never counted, never takes the receiver off the count, and gets no batch; the series ends
// READY with every event the detector made at the receiver.
TEST_F(DataPortFaults, StrayPeersDuringASeriesTakeNothing) {
  startService("event_rate = 200000\n");
  put("exposure-time", "1500");
  const int series = static_cast<int>(strayKinds().size());
  // One series more than run, so that the receiver stays connected after the last one.
  auto receiving = receiver(series + 1);
  for (int n = 1; n <= series; ++n) {
    const auto& kind = strayKinds()[static_cast<std::size_t>(n - 1)];
    SCOPED_TRACE(kind.name);
    ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
    std::this_thread::sleep_for(200ms);
    {
      StrayPeer stray(dataPort, kind);
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(request(controlPort, "GET", "/v1/state").body, "{\"state\":\"ACQUIRING\",\"connected_clients\":1}\n");
      ASSERT_TRUE(awaitState("\"state\":\"READY\"")) << service->err();
    }
    EXPECT_TRUE(awaitState("{\"state\":\"READY\",\"connected_clients\":1}"));
    ASSERT_TRUE(receiving->awaitOut("series " + std::to_string(n) + " complete", 10s)) << receiving->out();
    EXPECT_EQ(seriesValue(receiving->out(), n, "events"), reported(n, "events"));
    EXPECT_EQ(seriesValue(receiving->out(), n, "problems"), 0);
  }
  receiving->signal(SIGINT);
  ASSERT_EQ(receiving->awaitExit(10s), 128 + SIGINT) << "no fault seen: " << receiving->err();
  const auto log = service->err();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("events not")));
  std::int64_t connected = 0;
  for (auto at = log.find("receiver connected"); at != std::string::npos; at = log.find("receiver connected", at + 1)) {
    ++connected;
  }
  EXPECT_EQ(connected, 1) << "only the receiver was counted";
}

// A second receiver joining mid-series ends the series loudly, and the first receiver still gets
// its series-end rather than waiting for ever.
TEST_F(DataPortFaults, SecondReceiverEndsTheSeriesAndTheFirstGetsItsEnd) {
  startService("event_rate = 100000\n");
  put("exposure-time", "60000");
  auto first = receiver(1);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  std::this_thread::sleep_for(1500ms);
  Process second({binary("morv-receive"), "-port", std::to_string(dataPort), "-series", "1"});
  ASSERT_TRUE(awaitState("only 1 connected client is allowed, currently 2")) << service->err();
  EXPECT_TRUE(first->awaitExit(10s).has_value()) << "the first receiver got a series-end: " << first->out();
  EXPECT_THAT(first->out() + first->err(), HasSubstr("series 1"));
}

// The receiver killed mid-series and another connected at once, before the acquisition loop
// looks: the count may never show anything but one, yet the series fails, and the new receiver,
// which never got its series-start, counts for the next series, which runs whole.
TEST_F(DataPortFaults, ReceiverSwappedMidSeriesFailsTheSeries) {
  startService("event_rate = 100000\n");
  put("exposure-time", "60000");
  auto first = receiver(0);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  ASSERT_TRUE(testkit::eventually(
      [&] {
        return std::regex_search(request(controlPort, "GET", "/metrics").body,
                                 std::regex("\nmorv_batches_sent_total [1-9]"));
      },
      testkit::kPatience, 50ms))
      << "a batch went out";
  first->signal(SIGKILL);
  auto second = receiver(1);
  ASSERT_TRUE(awaitState(R"("state":"ERROR")")) << service->err();
  const auto state = request(controlPort, "GET", "/v1/state").body;
  EXPECT_THAT(state, testing::AnyOf(HasSubstr("cannot stream: the series' receiver went away"),
                                    HasSubstr("cannot stream: only 1 connected client is allowed, currently 0")))
      << state;
  ASSERT_TRUE(awaitState(R"("connected_clients":1)"));
  ASSERT_EQ(request(controlPort, "POST", "/v1/reset").status, 200);
  put("exposure-time", "1000");
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  ASSERT_TRUE(second->awaitExit(30s).has_value()) << second->out() << second->err();
  EXPECT_THAT(second->out(), HasSubstr("series 2 complete: "));
  // The one message in flight when the series failed may have reached it: a stray it names.
  std::istringstream faults(second->err());
  for (std::string line; std::getline(faults, line);) {
    if (line.starts_with("morv-receive: receiving from") || line.starts_with("morv-receive: connected to")) continue;
    EXPECT_THAT(line,
                testing::AnyOf("morv-receive: batch outside a series", "morv-receive: series-end outside a series"));
  }
}

// A receiver that stops reading mid-series and is then killed (its connection reset with data
// unread): the batches the service had sent and the receiver's kernel never acknowledged are
// counted as not delivered, with those still in the device. So the events made are those received
// and those counted, but for what the receiver's kernel had taken and the receiver never read.
TEST_F(DataPortFaults, AReceiverStalledThenKilledLeavesNothingUncounted) {
  startService("event_rate = 100000\n");
  put("exposure-time", "60000");
  skarnel::testing::RawPullPeer peer(dataPort, /*receiveBuffer=*/65536);
  ASSERT_TRUE(awaitState(R"("connected_clients":1)"));
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  std::int64_t received = 0;
  for (int batches = 0; batches < 2;) {
    const auto message = peer.receive();
    ASSERT_TRUE(message && !message->empty());
    std::smatch count;
    if (std::regex_search(message->front(), count, std::regex(R"("event_count":(\d+))"))) {
      received += std::stoll(count[1]);
      ++batches;
    }
  }
  // Stalled: the service's queue and both kernels' buffers fill up.
  std::this_thread::sleep_for(3s);
  // At most one event for each one begun in what the kernel took and the receiver did not read.
  const std::string unread = peer.peekUnread();
  std::int64_t uncertain = 0;
  for (auto at = unread.find("{\""); at != std::string::npos; at = unread.find("{\"", at + 1)) ++uncertain;
  peer.reset();

  ASSERT_TRUE(awaitState(R"("state":"ERROR")")) << service->err();
  const auto metrics = request(controlPort, "GET", "/metrics").body;
  std::smatch value;
  ASSERT_TRUE(std::regex_search(metrics, value, std::regex("\nmorv_events_not_delivered_total (\\d+)")));
  const std::int64_t notDelivered = std::stoll(value[1]);
  const std::int64_t made = reported(1, "events");
  const auto log = service->err();
  std::cerr << "made " << made << ", received " << received << ", counted " << notDelivered << ", unread at most "
            << uncertain << "\n";
  EXPECT_GT(loggedCount(log, R"(a receiver went away without confirming (\d+) events)"), 0) << log;
  EXPECT_GE(made - received - notDelivered, 0) << log;
  EXPECT_LE(made - received - notDelivered, uncertain) << log;
}

// A Start whose acquisition thread cannot be made (no address space left for its stack) fails
// cleanly: the series that began is ended with its series-end, the pipe is closed, the state
// stays READY, and the next Start runs a whole series.
TEST_F(DataPortFaults, StartWithoutItsThreadFailsCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need address space of their own beyond any tight limit";
#endif
  startService("event_rate = 20000\n");
  put("exposure-time", "1000");
  auto receiving = receiver(2);

  const pid_t pid = service->pid();
  const auto size = statusBytes(pid, "VmSize");
  ASSERT_GT(size, 0);
  rlimit tight{static_cast<rlim_t>(size + (1 << 20)), RLIM_INFINITY};
  rlimit before{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, &before), 0);
  auto refused = request(controlPort, "POST", "/v1/start");
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &before, nullptr), 0);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("cannot start the acquisition task"));
  EXPECT_EQ(request(controlPort, "GET", "/v1/state").body, "{\"state\":\"READY\",\"connected_clients\":1}\n");

  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  // The failed start was framed by its end, which says it failed.
  ASSERT_EQ(receiving->awaitExit(20s), 1) << receiving->out() << receiving->err();
  EXPECT_EQ(seriesValue(receiving->out(), 1, "events"), 0);
  EXPECT_THAT(receiving->err(),
              HasSubstr("series 1: the series ended with an error: cannot start the acquisition task"));
  EXPECT_EQ(seriesValue(receiving->out(), 2, "events"), reported(2, "events"));
  EXPECT_THAT(service->err(), HasSubstr("pipe closed"));
}

// A device whose every read takes 400 ms: Stop reads out what it holds and sends it, within its
// bound, without blaming the receiver; nothing is lost.
TEST_F(DataPortFaults, SlowDeviceReadAtStopIsSentNotDropped) {
  startService("event_rate = 20000\nread_delay_ms = 400\n");
  put("exposure-time", "60000");
  auto receiving = receiver(1);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  std::this_thread::sleep_for(2500ms);
  const auto asked = Clock::now();
  auto stopped = request(controlPort, "POST", "/v1/stop");
  const auto took = Clock::now() - asked;
  std::cerr << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms: " << stopped.status << " " << stopped.body;
  EXPECT_LT(took, 5500ms);
  EXPECT_THAT(stopped.body, ::testing::Not(HasSubstr("receiver")));
  ASSERT_EQ(receiving->awaitExit(20s), stopped.status == 200 ? 0 : 1) << receiving->out() << receiving->err();
  if (stopped.status == 200) {
    EXPECT_EQ(seriesValue(receiving->out(), 1, "events"), reported(1, "events"));
  } else {
    // Too slow to be read out in the stop's time: named as the device's fault.
    EXPECT_THAT(stopped.body, HasSubstr("its reads were too slow"));
  }
  EXPECT_THAT(service->err(), ::testing::Not(HasSubstr("events not sent")));
}

// SIGTERM while the receiver does not read: the service stops the series, delivers while the
// receiver takes anything, then counts what it could not deliver and ends. Events received plus
// those counted are the events the detector made.
TEST_F(DataPortFaults, SignalWithALaggingReceiverCountsWhatIsNotDelivered) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the stop's bounds are wall-clock; ThreadSanitizer slows the service past them";
#endif
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current{};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) std::signal(sig, SIG_DFL);
  }
  startService("event_rate = 1000000\n");
  put("exposure-time", "60000");
  auto receiving = receiver(1);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  std::this_thread::sleep_for(1500ms);
  receiving->signal(SIGSTOP);
  std::this_thread::sleep_for(2s);
  service->signal(SIGTERM);
  auto status = service->awaitExit(25s);
  receiving->signal(SIGCONT);
  ASSERT_TRUE(status.has_value()) << service->err();
  EXPECT_EQ(*status, 128 + SIGTERM) << service->err();

  const auto log = service->err();
  const std::int64_t notSent = loggedCount(log, R"(stop before exiting: receiver stalled: (\d+) events not sent)");
  const std::int64_t held = loggedCount(log, R"(ERROR: (\d+) events not delivered: the receiver had not taken them)");
  EXPECT_GT(notSent + held, 0) << log;

  // The receiver takes what reached its connection, then is asked to end.
  std::this_thread::sleep_for(3s);
  receiving->signal(SIGINT);
  ASSERT_TRUE(receiving->awaitExit(20s).has_value());
  const std::int64_t received = seriesValue(receiving->out(), 1, "events");
  ASSERT_GE(received, 0) << receiving->out() << receiving->err();
  const std::int64_t made = reported(1, "events");
  std::cerr << "received " << received << ", not sent at the stop " << notSent << ", held at the end " << held
            << ", made " << made << "\n";
  // Every event is received or counted. The batch that was on the wire when the transport closed
  // is counted whole, while the receiver keeps the events of it that arrived: those are the only
  // ones in both, at most one batch (about a second of events).
  EXPECT_GE(received + notSent + held, made) << log;
  EXPECT_LE(received + notSent + held - made, 1'100'000) << log;
}

}  // namespace
}  // namespace e2e
