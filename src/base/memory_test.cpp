/*
 * Tests the parser on fixed texts, and usableMemory only by its bounds, since its value depends on
 * the machine and on the control group the test runs in.
 */
#include "base/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string_view>

namespace base {
namespace {

TEST(Memory, ControlGroupLimits) {
  // "0" is a limit of zero bytes, not the absence of one; only nullopt stands for that.
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"max\n", std::nullopt},
      {"2147483648\n", 2147483648ULL},
      {"0", 0},
      {"", std::nullopt},
      {"12ab", std::nullopt},
      {"-1", std::nullopt},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(memoryLimitIn(c.text), c.limit) << c.text;
}

TEST(Memory, UsableMemoryIsAtMostThePhysicalMemory) {
  const auto physical =
      static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t usable = usableMemory();
  EXPECT_GT(usable, 0U);
  EXPECT_LE(usable, physical);
}

}  // namespace
}  // namespace base
