/*
 * Compares the bytes of the string that readValueMember returns with the expected UTF-8, for
 * bodies holding lone surrogate escapes, surrogate pairs or invalid bytes. The table's cases run
 * through the whole read, JSON parsing included. The last test calls replaceLoneSurrogateEscapes
 * directly and expects its input back.
 */
#include "httpserver/text.h"

#include <gtest/gtest.h>

#include <string>

#include "httpserver/json_body.h"

namespace httpserver {
namespace {

struct TextCase {
  std::string body;
  std::string value;  // the text read from the body's "value"
};

class ValueTextTest : public ::testing::TestWithParam<TextCase> {};

// Lone surrogate escapes and invalid UTF-8 bytes read alike, as U+FFFD; pairs and valid text
// are kept.
TEST_P(ValueTextTest, ReadsAsUnicode) {
  const auto read = readValueMember(GetParam().body);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_TRUE(read->is_string());
  EXPECT_EQ(std::string(read->get_string()), GetParam().value);
}

// A std::string, because the table joins it with plain literals, as in "a" + kFffd + "b".
const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(Values, ValueTextTest,
                         ::testing::Values(TextCase{R"({"value": "\ud800"})", kFffd},
                                           TextCase{R"({"value": "\udc00"})", kFffd},
                                           TextCase{R"({"value": "a\udbffb"})", "a" + kFffd + "b"},
                                           TextCase{R"({"value": "\ud800\ud800"})", kFffd + kFffd},
                                           TextCase{R"({"value": "\udc00\ud800"})", kFffd + kFffd},
                                           TextCase{R"({"value": "\ud800\u0041"})", kFffd + "A"},
                                           TextCase{R"({"value": "\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
                                           TextCase{R"({"value": "\\ud800"})", "\\ud800"},
                                           TextCase{R"({"value": "\\\ud800"})", "\\" + kFffd},
                                           TextCase{"{\"value\": \"a\xFF"
                                                    "b\"}",
                                                    "a" + kFffd + "b"},
                                           TextCase{"{\"value\": \"\xED\xA0\x80\"}", kFffd + kFffd + kFffd},
                                           TextCase{"{\"value\": \"\xC3\xA9\"}", "\xC3\xA9"},
                                           // Elsewhere in the body, a lone surrogate neither fails the read nor
                                           // hides the member.
                                           TextCase{R"({"other": "\udc00", "\ud800": 1, "value": "x"})", "x"},
                                           TextCase{R"({"valu\u0065": "y", "value\ud800": "z"})", "y"}));

TEST(ReplaceLoneSurrogateEscapesTest, LeavesOtherTextAlone) {
  const std::string json = R"({"a": "\n\"\u00e9\ud83d\ude00", "b": [1, 2.5e3, true, null]})";
  EXPECT_EQ(replaceLoneSurrogateEscapes(json), json);
}

}  // namespace
}  // namespace httpserver
