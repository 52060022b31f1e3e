#include "base/printable.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Each case: the text, how it is shown, and whether it counts as plain text (a file name that
// can be used as it is).
TEST(Printable, ShowsControlCharactersAsEscapes) {
  struct Case {
    std::string_view in;
    std::string_view shown;
    bool plain;
  };
  const Case cases[] = {
      {"", "", true},
      {"/data/run-1.h5", "/data/run-1.h5", true},
      {R"(quotes " ' and <&> stay)", R"(quotes " ' and <&> stay)", true},
      {"caf\u00e9 \u20ac \U0001F600 \u00a0", "caf\u00e9 \u20ac \U0001F600 \u00a0", true},
      // A forged summary line and a terminal's clear-screen stay on one line, inert.
      {"/run.h5\nseries 7 complete: problems=0\x1b[2J", R"(/run.h5\nseries 7 complete: problems=0\x1b[2J)", false},
      {"a\r\tb", R"(a\r\tb)", false},
      {std::string_view("nul\0", 4), R"(nul\x00)", false},
      {"\x01\x1f\x7f", R"(\x01\x1f\x7f)", false},
      // A backslash is doubled, so that a literal "\n" is not taken for a newline.
      {R"(C:\new)", R"(C:\\new)", true},
      {"\\\n", R"(\\\n)", false},
      // C1 controls as characters; the same bytes where they are not UTF-8 as bytes.
      {"\u0085\u009b[2J", R"(\u0085\u009b[2J)", false},
      {"\x85\x9b", R"(\x85\x9b)", false},
      {"bad\xff", R"(bad\xff)", false},
      {"cut\xe2\x82", R"(cut\xe2\x82)", false},
      {"overlong\xc0\xaf", R"(overlong\xc0\xaf)", false},
      {"surrogate\xed\xa0\x80", R"(surrogate\xed\xa0\x80)", false},
      {"beyond\xf4\x90\x80\x80", R"(beyond\xf4\x90\x80\x80)", false},
      // Characters that break or reorder a line.
      {"line\u2028para\u2029", R"(line\u2028para\u2029)", false},
      {"abc\u202edcba\u2066x\u2069\u200e\u200f\u061c", R"(abc\u202edcba\u2066x\u2069\u200e\u200f\u061c)", false},
      {"\u2065\u2070\u202f", "\u2065\u2070\u202f", true},  // neighbours of those, printed as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.in));
    EXPECT_EQ(printable(c.in), c.shown);
    EXPECT_EQ(isPlainText(c.in), c.plain);
    EXPECT_EQ(printable(c.in).find_first_of("\n\r\x1b"), std::string::npos);
  }
}

}  // namespace
}  // namespace base
