#include "httpserver/exposure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace httpserver {
namespace {

struct TruncationCase {
  std::string number;
  std::optional<std::int64_t> milliseconds;  // nothing: out of range
};

class TruncationTest : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(TruncationTest, TruncatesTowardZeroExactly) {
  EXPECT_EQ(truncatedMilliseconds(GetParam().number), GetParam().milliseconds) << GetParam().number;
}

const std::optional<std::int64_t> kOut;

INSTANTIATE_TEST_SUITE_P(
    Boundaries, TruncationTest,
    ::testing::Values(
        // Just below and above whole numbers, closer than a double can tell apart.
        TruncationCase{"0.9999999999999999", 0}, TruncationCase{"0.99999999999999999999999999", 0},
        TruncationCase{"1.9999999999999998", 1}, TruncationCase{"1.0000000000000000000001", 1},
        TruncationCase{"-0.9999999999999999", 0}, TruncationCase{"-1.9999999999999998", -1}, TruncationCase{"2", 2},
        TruncationCase{"1.9", 1}, TruncationCase{"-2.7", -2},
        // Zero in every form.
        TruncationCase{"0", 0}, TruncationCase{"-0", 0}, TruncationCase{"-0.0", 0}, TruncationCase{"0e99999999999", 0},
        TruncationCase{"0.000e-5", 0}, TruncationCase{"-0E+99999999999999999999", 0},
        // Exponent spellings and sizes.
        TruncationCase{"1E3", 1000}, TruncationCase{"1e+3", 1000}, TruncationCase{"1e3", 1000},
        TruncationCase{"2.5e3", 2500}, TruncationCase{"12345e-2", 123}, TruncationCase{"-12345e-2", -123},
        TruncationCase{"0.00123e4", 12}, TruncationCase{"1e-99999999999999999999", 0},
        TruncationCase{"123456789e-99999999999", 0}, TruncationCase{"1e99999999999999999999", kOut},
        TruncationCase{"-1e99999999999999999999", kOut}, TruncationCase{"0.0000000000001e22", 1'000'000'000},
        TruncationCase{"1e400", kOut}, TruncationCase{"1e9", 1'000'000'000}, TruncationCase{"1e10", kOut},
        // The device's signed 32-bit millisecond count, on both sides.
        TruncationCase{"2147483647", 2'147'483'647}, TruncationCase{"2147483647.999999999999", 2'147'483'647},
        TruncationCase{"2147483648", kOut}, TruncationCase{"2147483648e0", kOut},
        TruncationCase{"21474836475e-1", 2'147'483'647}, TruncationCase{"21474836480e-1", kOut},
        TruncationCase{"-2147483647", -2'147'483'647}, TruncationCase{"-2147483647.9", -2'147'483'647},
        TruncationCase{"-2147483648", kOut}, TruncationCase{"4294967301", kOut},
        // Far beyond any 64-bit count, which a conversion through a binary value would mangle.
        TruncationCase{"9223372036854.999", kOut}, TruncationCase{"18446744073709551616", kOut},
        TruncationCase{"99999999999999999999999999999999999999", kOut},
        TruncationCase{"0000", 0}));  // not JSON, but leading zeros must not count as digits

}  // namespace
}  // namespace httpserver
