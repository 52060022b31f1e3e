/*
 * Checks the conversions against tables of text and wanted outcome. IntCase holds a std::expected,
 * so numbers and error kinds share one table form and one comparison. The two large integer tables
 * run with base 0, as options do; a smaller test fixes the base. Most checks stream the input, so
 * that a failure names its row.
 */
#include "cli/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace cli {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

struct IntCase {
  std::string_view text;
  std::expected<std::int64_t, NumberError> want;
};

// The last four rows sit on the edges, 2^63 - 1 and -2^63, in decimal and in hexadecimal.
TEST(ParseInt, PrefixChoosesTheBase) {
  const IntCase cases[] = {
      {"0", 0},
      {"22000", 22000},
      {"+17", 17},
      {"-17", -17},
      {"0x1F", 31},
      {"0XfF", 255},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"0b101", 5},
      {"0B11", 3},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text, 0), c.want) << c.text;
}

TEST(ParseInt, RefusesWhatIsNoNumberAndWhatDoesNotFit) {
  const auto syntax = std::unexpected(NumberError::syntax);
  const auto range = std::unexpected(NumberError::range);
  // Only one sign is taken off, so in "+-1" the minus is a bad digit. 9223372036854775808 is 2^63,
  // which fits the unsigned magnitude and fails at the signed limit; 18446744073709551616 is 2^64
  // and already overflows the magnitude.
  const IntCase cases[] = {
      {"", syntax},
      {"+", syntax},
      {"-", syntax},
      {"abc", syntax},
      {" 1", syntax},
      {"1 ", syntax},
      {"1_000", syntax},
      {"+-1", syntax},
      {"--1", syntax},
      {"08", syntax},  // a leading 0 means octal
      {"0x", syntax},
      {"0b", syntax},
      {"0b102", syntax},
      {"0xg", syntax},
      {"1e3", syntax},
      {"12abc", syntax},
      {"9223372036854775808", range},
      {"-9223372036854775809", range},
      {"18446744073709551616", range},
      {"0x8000000000000000", range},
      {"99999999999999999999x", range},  // the overflow comes before the bad digit
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text, 0), c.want) << c.text;
}

TEST(ParseInt, FixedBaseTakesNoPrefix) {
  // With base 10 the leading 0 is an ordinary digit; base 0 would read the same text as octal,
  // 493.
  EXPECT_EQ(parseInt("0755", 10), 755);
  EXPECT_EQ(parseInt("-42", 10), -42);
  EXPECT_EQ(parseInt("0x10", 10), std::unexpected(NumberError::syntax));
  EXPECT_EQ(parseInt("ff", 16), 255);
}

TEST(ParseInt, ErrorTexts) {
  EXPECT_EQ(toString(NumberError::syntax), "parse error");
  EXPECT_EQ(toString(NumberError::range), "value out of range");
}

TEST(ParseBool, AcceptsExactlyTheListedWords) {
  for (const auto word : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(word), true) << word;
  for (const auto word : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(word), false) << word;
  for (const auto word : {"", "yes", "no", "tRUE", "2", " true", "on", "y"}) {
    EXPECT_EQ(parseBool(word), std::nullopt) << word;
  }
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string_view("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},  // printable UTF-8 stays
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xff", R"("\xff")"},                         // not UTF-8
      {"\xc3", R"("\xc3")"},                         // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // outside the basic plane
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quote(text), want) << text;
}

}  // namespace
}  // namespace cli
