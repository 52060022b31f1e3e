/*
 * Checks the text of durations at the borders between units, for negative values and at both ends
 * of the 64-bit range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace base {
namespace {

TEST(DurationText, LargestUnitFirst) {
  using namespace std::chrono_literals;
  struct Case {
    Duration d;
    std::string_view want;
  };
  // 999,999 ns is still below a millisecond, so it prints as microseconds with three decimals. The
  // minimum's magnitude, one more than the maximum's, does not fit a signed 64-bit count, hence
  // the final 8 against 7.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1ms - 1ns, "999.999\u00b5s"},
      {50ms, "50ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 1min + 1s + 1ns, "1h1m1.000000001s"},
      {-5ms, "-5ms"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace base
