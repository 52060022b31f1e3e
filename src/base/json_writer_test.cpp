/*
 * Compares exact output: first the escaping of single strings, then a nested document that shows
 * where JsonWriter puts commas.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace base {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.want) << c.in;
}

TEST(JsonWriter, WritesCompactDocumentsWithCommasInPlace) {
  std::string out;
  JsonWriter(out)
      .beginObject()
      .key("a")
      .integer(std::numeric_limits<std::uint64_t>::max())
      .key("b")
      .beginArray()
      .integer(-1)
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .string("x")
      .endArray()
      .key("c")
      .raw("null")
      .endObject();
  // The comma after {} and after [] depends on close() marking the outer level as no longer empty.
  EXPECT_EQ(out, R"({"a":18446744073709551615,"b":[-1,{},[],"x"],"c":null})");
}

}  // namespace
}  // namespace base
