/*
 * Tests the two descriptor functions that depend only on their argument, using made-up limits so
 * the host's own limits do not matter. Reading and raising the process's real limit is not
 * exercised here.
 */
#include "cmd/morv-tervala-ondrith/descriptors.h"

#include <gtest/gtest.h>

#include <string>

namespace cmd {
namespace {

TEST(Descriptors, SoftLimitRaisedToAFiniteHardLimit) {
  struct Case {
    rlimit limit;
    rlim_t raised;
  };
  // Each pair is the soft limit, then the hard one. With 1024 and an infinite hard limit the soft
  // limit stays 1024.
  const Case cases[] = {
      {{1024, 4096}, 4096},
      {{16, 16}, 16},
      {{1024, RLIM_INFINITY}, 1024},
      {{RLIM_INFINITY, RLIM_INFINITY}, RLIM_INFINITY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raisedSoftLimit(c.limit), c.raised) << c.limit.rlim_cur << " / " << c.limit.rlim_max;
  }
}

TEST(Descriptors, TooFewRefusedWithTheLimitAndTheNeed) {
  struct Case {
    rlim_t limit;
    std::string error;  // empty: enough
  };
  // 63 and 64 sit on either side of the minimum, which is itself enough.
  const Case cases[] = {
      {16, "too few file descriptors: the limit is 16 (ulimit -n), the service needs at least 64"},
      {kMinimumDescriptors - 1, "too few file descriptors: the limit is 63 (ulimit -n), the service needs at least 64"},
      {kMinimumDescriptors, ""},
      {1048576, ""},
      {RLIM_INFINITY, ""},
  };
  for (const auto& c : cases) {
    const auto checked = checkDescriptorLimit(c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.limit << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.limit;
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace cmd
