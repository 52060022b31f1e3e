// The service's resident memory after a series: the batches of a fast series take tens of
// megabytes (a batch is at most 64 MiB), and all of it goes back once the series is over, however
// it ended, rather than staying with the idle service until the next series.

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>

#include "service_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httpcore::testing::request;

constexpr std::int64_t kMiB = 1 << 20;
// What the service may hold above its idle memory once a series is over, and how soon.
constexpr std::int64_t kSlack = 32 * kMiB;
constexpr auto kGiveBackWithin = 5s;

class MemoryAfterSeries : public ServiceTest {};

TEST_F(MemoryAfterSeries, BatchMemoryGoesBackAfterEverySeries) {
#if defined(__SANITIZE_THREAD__)
  // AddressSanitizer leaves the pool's own mappings alone; ThreadSanitizer keeps its shadow of
  // every page written until the region that held it is unmapped, not when its pages go back.
  GTEST_SKIP() << "ThreadSanitizer keeps its shadow of the pages the service gave back";
#endif
  enum class End { kIdleDevice, kStop, kFailure };
  struct Case {
    const char* name;
    std::string settings;
    End end;
    const char* state;  // once the series is over
  };
  const Case cases[] = {
      {"full speed, device idle", "event_rate = max\n", End::kIdleDevice, R"("state":"READY")"},
      {"full speed, stop", "event_rate = max\n", End::kStop, R"("state":"READY")"},
      {"5 M events/s, device idle", "event_rate = 5000000\n", End::kIdleDevice, R"("state":"READY")"},
      {"5 M events/s, stop", "event_rate = 5000000\n", End::kStop, R"("state":"READY")"},
      // The device fails after about two batch periods' worth of reads.
      {"5 M events/s, failing read", "event_rate = 5000000\nread_error = -2\nread_error_at_call = 1500\n",
       End::kFailure, R"("state":"ERROR")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    startService(c.settings);
    put("exposure-time", c.end == End::kIdleDevice ? "2500" : "60000");
    auto receiving = receiver(1);
    const std::int64_t idle = statusBytes(service->pid(), "VmRSS");
    ASSERT_GT(idle, 0);

    ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
    if (c.end == End::kStop) {
      std::this_thread::sleep_for(2500ms);
      ASSERT_EQ(request(controlPort, "POST", "/v1/stop").status, 200);
    }
    ASSERT_TRUE(awaitState(c.state)) << request(controlPort, "GET", "/v1/state").body;
    const auto over = Clock::now();
    const std::int64_t peak = statusBytes(service->pid(), "VmHWM");

    std::int64_t rss = statusBytes(service->pid(), "VmRSS");
    while (rss > idle + kSlack && Clock::now() < over + kGiveBackWithin) {
      std::this_thread::sleep_for(50ms);
      rss = statusBytes(service->pid(), "VmRSS");
    }
    std::cerr << c.name << ": idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB, after the series "
              << rss / kMiB << " MiB within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - over).count() << " ms\n";
    EXPECT_GT(peak, idle + kSlack) << "the series never held more than the slack: this case shows nothing";
    EXPECT_LE(rss, idle + kSlack) << "still held " << kGiveBackWithin.count()
                                  << " s after the series: " << (rss - idle) / kMiB << " MiB above idle";
    receiving.reset();
  }
}

}  // namespace
}  // namespace e2e
