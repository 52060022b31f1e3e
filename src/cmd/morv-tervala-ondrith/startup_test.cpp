/*
 * Pins how build-time texts become values: parseBuildTime takes the whole text as a signed 64-bit
 * decimal or fails with a message quoting it, while trimSpace strips white space at the two ends.
 * The parser does not trim for its caller, so a build time with a trailing newline is refused.
 */
#include "cmd/morv-tervala-ondrith/startup.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(ParseBuildTime, SignedDecimalOnly) {
  // The last two rows are the ends of the signed 64-bit range. The lowest has no positive
  // counterpart in that type, so reading the digits as a positive number first would overflow.
  const std::pair<std::string_view, std::int64_t> good[] = {
      {"0", 0},
      {"1635147076", 1635147076},
      {"+1635147076", 1635147076},
      {"-1", -1},
      {"0755", 755},  // decimal, whatever the leading zero
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : good) EXPECT_EQ(parseBuildTime(text), want) << text;
}

TEST(ParseBuildTime, RefusalNamesTheText) {
  // The last text is one above INT64_MAX and gets its own reason, out of range. The newline in
  // "5\n" appears in the message as it is, not escaped.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", "could not convert '' to number: parsing \"\": invalid syntax"},
      {"abc", "could not convert 'abc' to number: parsing \"abc\": invalid syntax"},
      {"12 34", "could not convert '12 34' to number: parsing \"12 34\": invalid syntax"},
      {" 5", "could not convert ' 5' to number: parsing \" 5\": invalid syntax"},
      {"5\n", "could not convert '5\n' to number: parsing \"5\n\": invalid syntax"},
      {"0x10", "could not convert '0x10' to number: parsing \"0x10\": invalid syntax"},
      {"+-1", "could not convert '+-1' to number: parsing \"+-1\": invalid syntax"},
      {"9223372036854775808",
       "could not convert '9223372036854775808' to number: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& [text, want] : bad) {
    const auto got = parseBuildTime(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().text(), want);
    ASSERT_NE(got.error().cause(), nullptr);  // the parser's own error stays attached
  }
}

TEST(TrimSpace, RemovesWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0.0.1", "0.0.1"}, {"0.0.1\n", "0.0.1"}, {" \t\r\n\v\f0.0.1 \n", "0.0.1"}, {"a b", "a b"},
      {"", ""},           {" \n ", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(trimSpace(text), want) << text;
}

}  // namespace
}  // namespace cmd
