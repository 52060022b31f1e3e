// The control operations queue behind one that takes seconds (a Stop held up by a stalled
// receiver, or by a device slow to interrupt): GET /v1/state is answered at once all the while,
// the service starts no thread for the waiting requests, and a terminating signal still stops the
// series and ends the process by that signal.

#include <gmock/gmock.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <vector>

#include "service_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httpcore::testing::Reply;
using httpcore::testing::request;

std::size_t threadsOf(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// While `busy` holds, polls GET /v1/state and the service's thread count; the slowest reply and
// the most threads seen.
struct Watch {
  std::chrono::milliseconds slowestState{0};
  std::size_t mostThreads = 0;
  int answers = 0;
};

class ControlOwnerTest : public ServiceTest {
 protected:
  std::future<Watch> watch(std::atomic<bool>& busy) {
    return std::async(std::launch::async, [this, &busy] {
      Watch w;
      while (busy.load()) {
        w.mostThreads = std::max(w.mostThreads, threadsOf(service->pid()));
        const auto asked = Clock::now();
        EXPECT_EQ(request(controlPort, "GET", "/v1/state").status, 200);
        w.slowestState =
            std::max(w.slowestState, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
        ++w.answers;
        std::this_thread::sleep_for(10ms);
      }
      return w;
    });
  }

  // Half Stops, half configuration reads, each on a connection of its own, all at once.
  std::vector<std::future<Reply>> queueRequests(int count) {
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < count; ++i) {
      const bool stop = i % 2 == 0;
      replies.push_back(std::async(std::launch::async, [this, stop] {
        return stop ? request(controlPort, "POST", "/v1/stop")
                    : request(controlPort, "GET", "/v1/config/exposure-time");
      }));
    }
    return replies;
  }

  bool awaitThreads(std::size_t atMost, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (threadsOf(service->pid()) > atMost) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(ControlOwnerTest, StateAnswersAtOnceWhileRequestsWaitBehindAStalledStop) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the stop's bounds and the reply times are wall-clock; ThreadSanitizer slows the service past them";
#endif
  startService("event_rate = 2000000\n");
  put("exposure-time", "60000");
  auto receiving = receiver(1);
  ASSERT_EQ(request(controlPort, "GET", "/v1/state").status, 200);
  const std::size_t idle = threadsOf(service->pid());
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  std::this_thread::sleep_for(1500ms);
  receiving->signal(SIGSTOP);
  std::this_thread::sleep_for(3s);  // the batches the receiver does not take fill every buffer

  std::atomic<bool> busy = true;
  auto watched = watch(busy);
  auto stopped = std::async(std::launch::async, [this] { return request(controlPort, "POST", "/v1/stop"); });
  ASSERT_TRUE(service->awaitErr("-- writing to stop chan", 5s));
  auto waiting = queueRequests(100);
  const Reply stop = stopped.get();
  int configReads = 0;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const Reply reply = waiting[i].get();
    if (i % 2 == 0) {
      // Taken after the stalled Stop left the state in ERROR.
      EXPECT_EQ(reply.status, 500) << reply.body;
      EXPECT_THAT(reply.body, HasSubstr("in error state, must call Reset"));
    } else {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "{\"value\":60000}\n");
      ++configReads;
    }
  }
  busy = false;
  const Watch w = watched.get();
  std::cerr << "state replies: " << w.answers << ", slowest " << w.slowestState.count() << " ms; threads idle " << idle
            << ", at most " << w.mostThreads << "\n";

  EXPECT_THAT(stop.body, HasSubstr("receiver stalled"));
  EXPECT_EQ(configReads, 50);
  EXPECT_GT(w.answers, 10);
  EXPECT_LT(w.slowestState, 100ms);
  EXPECT_LE(w.mostThreads, idle + 4);
  EXPECT_TRUE(awaitThreads(idle, 5s)) << threadsOf(service->pid()) << " threads, " << idle << " when idle";

  // The stalled series lost events, which its end tells the receiver.
  receiving->signal(SIGCONT);
  EXPECT_EQ(receiving->awaitExit(60s), 1) << receiving->err();
  EXPECT_THAT(receiving->err(), HasSubstr("the service could not deliver"));
}

// A signal while a Stop waits for the device and more requests wait behind it: they are taken in
// turn, the signal's own stop last, and the process ends by the signal.
TEST_F(ControlOwnerTest, SignalBehindWaitingRequestsStopsThenEnds) {
  startService("event_rate = 20000\ninterrupt_delay_ms = 1500\n");
  put("exposure-time", "60000");
  auto receiving = receiver(1);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  std::this_thread::sleep_for(300ms);

  auto stopped = std::async(std::launch::async, [this] { return request(controlPort, "POST", "/v1/stop"); });
  ASSERT_TRUE(service->awaitErr("-- writing to stop chan", 5s));
  auto waiting = queueRequests(20);
  std::this_thread::sleep_for(200ms);
  const auto sent = Clock::now();
  service->signal(SIGTERM);
  const auto status = service->awaitExit(20s);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status.has_value()) << service->err();
  EXPECT_EQ(*status, 128 + SIGTERM) << service->err();
  EXPECT_LT(took, 10s);
  EXPECT_EQ(stopped.get().status, 200) << "the Stop under way is answered before the process ends";
  for (auto& reply : waiting) reply.wait();
  EXPECT_THAT(service->err(), HasSubstr("received SIGTERM"));
  EXPECT_THAT(service->err(), HasSubstr("measurement stopped"));
  ASSERT_EQ(receiving->awaitExit(20s), 0) << receiving->err();
  EXPECT_THAT(receiving->out(), HasSubstr("series 1 stopped"));
}

}  // namespace
}  // namespace e2e
