// The process' own figures: /proc/self/stat read by its fields' places, whatever the command's
// name holds, and this process' figures as the system gives them.

#include "httpserver/process_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace httpserver {
namespace {

// Fields 3 to 24 after "pid (comm)": utime 250, stime 50, starttime 1000, rss 3000 pages.
constexpr const char* kAfterCommand =
    " S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 1000 123456789 3000 18446744073709551615 1 1 0 0 0 0 0 "
    "0 0 0 0 0 17 3 0 0 0 0 0\n";

// All cases share the fields after the command, so they must give the same figures. A reader that
// split the line at spaces from its start would miscount the second and third.
TEST(ProcessMetrics, ReadsStatFieldsByPlaceWhateverTheCommandHolds) {
  struct Case {
    const char* name;
    std::string stat;
  };
  const std::vector<Case> cases = {
      {"a plain command", std::string("4242 (morv-tervala-on)") + kAfterCommand},
      {"spaces and parentheses in the command", std::string("4242 (a (b) c) d)") + kAfterCommand},
      {"a command of only digits", std::string("4242 (1 2 3 4 5)") + kAfterCommand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At 100 ticks per second, CPU time is (250 + 50) / 100 = 3 seconds, and the start is 1000 /
    // 100 = 10 seconds after the boot time given.
    const auto figures = parseProcessStat(c.stat, 100, 4096, 1'700'000'000);
    ASSERT_TRUE(figures) << figures.error().text();
    EXPECT_DOUBLE_EQ(figures->cpuSeconds, 3.0);
    EXPECT_DOUBLE_EQ(figures->residentBytes, 3000.0 * 4096);
    EXPECT_DOUBLE_EQ(figures->startTimeSeconds, 1'700'000'010.0);
  }
}

TEST(ProcessMetrics, RefusesWhatIsNoStatLine) {
  // The first two have no closing parenthesis. The third ends at field 15, before start time and
  // resident pages. The fourth is long enough, but its field 14 is "ab".
  const std::vector<std::string> refused = {
      "",
      "4242 no command 1 2 3",
      "4242 (cut) S 1 1 1 0 -1 4194560 100 0 0 0 250 50",
      "4242 (x) S 1 1 1 0 -1 4194560 100 0 0 0 ab 50 0 0 20 0 1 0 1000 1 3000\n",
  };
  for (const auto& stat : refused) {
    SCOPED_TRACE(stat);
    EXPECT_FALSE(parseProcessStat(stat, 100, 4096, 0));
  }
}

TEST(ProcessMetrics, FindsTheBootTimeAmongTheSystemsFigures) {
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 42\n"), 1'700'000'000);
  // The line may end with the text instead of a newline.
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nbtime 1700000000"), 1'700'000'000);
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nxbtime 5\n"), std::nullopt);
  EXPECT_EQ(parseBootTime(""), std::nullopt);
}

TEST(ProcessMetrics, ThisProcessFiguresFollowWhatItDoes) {
  const auto before = readProcessFigures();
  ASSERT_TRUE(before) << before.error().text();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Holds for a test process started within the last day; a start still counted from boot would be
  // far too small.
  EXPECT_GT(before->startTimeSeconds, now - 24 * 3600);
  EXPECT_LE(before->startTimeSeconds, now + 1);
  // 1 MiB, as the figure is in bytes.
  EXPECT_GT(before->residentBytes, 1 << 20);
  EXPECT_GE(before->maxDescriptors, before->openDescriptors);

  // Two more descriptors open are two more counted; the listing's own is not.
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Read while both descriptors are still open; the result is asserted after they are closed, so a
  // failure leaves none behind.
  const auto opened = readProcessFigures();
  ::close(a);
  ::close(b);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->openDescriptors, before->openDescriptors + 2);

  // CPU time spent shows.
  volatile double sink = 0;
  // CPU time advances in whole clock ticks, so the loop spins for 200 ms, about 20 ticks at 100
  // per second. The volatile sink keeps the additions from being optimised away.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
  const auto busy = readProcessFigures();
  ASSERT_TRUE(busy);
  EXPECT_GT(busy->cpuSeconds, before->cpuSeconds);
}

}  // namespace
}  // namespace httpserver
