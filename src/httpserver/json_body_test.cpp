/*
 * Checks which value is read from a request body and which error text a bad body gives. Two tables
 * of cases feed one parameterized test that calls readValueMember, and so runs the scanner, the
 * search for the member and the Boost.JSON parse in turn. The scanner comes first, so a body
 * broken inside its first value gives the scanner's message whatever members it has. A separate
 * test calls firstJsonValue directly to pin where the extent ends.
 */
#include "httpserver/json_body.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

namespace httpserver {
namespace {

// One body and its expected outcome. An empty `error` makes it a success case, compared by
// `value`; otherwise `value` is not looked at.
struct ReadCase {
  std::string body;
  std::string value;  // the member as compact JSON, or empty when an error is expected
  std::string error;
};

class ReadValueMemberTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadValueMemberTest, Reads) {
  const ReadCase& c = GetParam();
  const auto read = readValueMember(c.body);
  if (c.error.empty()) {
    // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
    // called on a result that holds a value.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    // Comparing serialized text also pins the kind of number: 250 stays an integer, while 1.9 is a
    // double, which Boost.JSON writes as 1.9E0.
    EXPECT_EQ(boost::json::serialize(*read), c.value);
  } else {
    ASSERT_FALSE(read.has_value()) << boost::json::serialize(*read);
    EXPECT_EQ(read.error().text(), c.error);
  }
}

// The last match wins even when it is null, and a "value" nested inside another member is passed
// over. The string holding `}]` must not close the containers around it, and a second object after
// the first value is ignored.
INSTANTIATE_TEST_SUITE_P(
    Values, ReadValueMemberTest,
    ::testing::Values(ReadCase{R"({"value": 250})", "250", ""}, ReadCase{R"({"VALUE": 250})", "250", ""},
                      ReadCase{R"({"vAlUe": "x"})", R"("x")", ""}, ReadCase{R"({"\u0076alue": 7})", "7", ""},
                      ReadCase{R"({"value": 1.9})", "1.9E0", ""}, ReadCase{"{}", "null", ""},
                      ReadCase{"null", "null", ""}, ReadCase{" \n null", "null", ""},
                      ReadCase{R"({"valuex": 1, "other": 2})", "null", ""},
                      ReadCase{R"({"value": 1, "VALUE": 2, "value": 3})", "3", ""},
                      ReadCase{R"({"value": 1, "VALUE": 2})", "2", ""},
                      ReadCase{R"({"value": 5, "value": null})", "null", ""},
                      ReadCase{R"({"other": {"value": 9}, "value": [1, {"a": "}]"}]})", R"([1,{"a":"}]"}])", ""},
                      ReadCase{R"({"a":"\"","value":-0.5e1})", "-5E0", ""},
                      ReadCase{R"({"value":"x\"y"} {"value": 2})", R"("x\"y")", ""},
                      ReadCase{R"({"value": 250} trailing)", "250", ""}));

// For a body that stops early, firstJsonValue feeds one more blank: after `-` that is an error,
// after `{"value": 1` the scan merely continues, and both become "unexpected EOF". `5x` passes the
// scanner, which ends before the x, and is then refused for being a number. In `01` the zero is
// already a whole number, so the 1 is reported as following the pair.
INSTANTIATE_TEST_SUITE_P(
    Errors, ReadValueMemberTest,
    ::testing::Values(
        ReadCase{"", "", "EOF"}, ReadCase{" \t\r\n", "", "EOF"}, ReadCase{R"({"value": 1)", "", "unexpected EOF"},
        ReadCase{R"({"value": "ab)", "", "unexpected EOF"}, ReadCase{"-", "", "unexpected EOF"},
        ReadCase{"{", "", "unexpected EOF"}, ReadCase{"nul", "", "unexpected EOF"},
        ReadCase{R"({"value": 1.)", "", "unexpected EOF"},
        ReadCase{"x", "", "invalid character 'x' looking for beginning of value"},
        ReadCase{"  }", "", "invalid character '}' looking for beginning of value"},
        ReadCase{R"({"value" 1})", "", "invalid character '1' after object key"},
        ReadCase{R"({"value":1 "a":2})", "", "invalid character '\"' after object key:value pair"},
        ReadCase{"{value:1}", "", "invalid character 'v' looking for beginning of object key string"},
        ReadCase{R"({"value":[1 2]})", "", "invalid character '2' after array element"},
        ReadCase{R"({"value":[1,]})", "", "invalid character ']' looking for beginning of value"},
        ReadCase{R"({"value":1,})", "", "invalid character '}' looking for beginning of object key string"},
        ReadCase{R"({"value":"a\qb"})", "", "invalid character 'q' in string escape code"},
        ReadCase{R"({"value":"\u12g4"})", "", "invalid character 'g' in \\u hexadecimal character escape"},
        ReadCase{"{\"value\":\"a\nb\"}", "", "invalid character '\\n' in string literal"},
        ReadCase{"{\"value\":\"a\x01\"}", "", "invalid character '\\x01' in string literal"},
        ReadCase{R"({"value":tx})", "", "invalid character 'x' in literal true (expecting 'r')"},
        ReadCase{R"({"value":nulL})", "", "invalid character 'L' in literal null (expecting 'l')"},
        ReadCase{R"({"value":1.})", "", "invalid character '}' after decimal point in numeric literal"},
        ReadCase{R"({"value":1e+})", "", "invalid character '}' in exponent of numeric literal"},
        ReadCase{R"({"value":-a})", "", "invalid character 'a' in numeric literal"},
        ReadCase{R"({"value":01})", "", "invalid character '1' after object key:value pair"},
        ReadCase{"{'value':1}", "", "invalid character '\\'' looking for beginning of object key string"},
        ReadCase{"\xE9", "", "invalid character '\xC3\xA9' looking for beginning of value"},
        ReadCase{"\x7F", "", "invalid character '\\x7f' looking for beginning of value"},
        ReadCase{"\xA0", "", "invalid character '\\u00a0' looking for beginning of value"},
        ReadCase{"\\", "", "invalid character '\\\\' looking for beginning of value"},
        ReadCase{std::string(10001, '['), "", "exceeded max depth"},
        ReadCase{"5", "", "json: cannot unmarshal number into a value object"},
        ReadCase{"5x", "", "json: cannot unmarshal number into a value object"},
        ReadCase{R"("value")", "", "json: cannot unmarshal string into a value object"},
        ReadCase{"[1]", "", "json: cannot unmarshal array into a value object"},
        ReadCase{"false", "", "json: cannot unmarshal bool into a value object"}));

TEST(FirstJsonValueTest, EndsAtTheFirstValue) {
  // The leading blank belongs to the extent; the blank after 12 ends the number and does not.
  EXPECT_EQ(firstJsonValue(" 12 34").value(), " 12");
  EXPECT_EQ(firstJsonValue(R"({"a":[1]}{)").value(), R"({"a":[1]})");
  EXPECT_EQ(firstJsonValue(R"("s"x)").value(), R"("s")");
  // Nothing follows the literal here, so the extra blank fed after the body is what ends it.
  EXPECT_EQ(firstJsonValue("true").value(), "true");
  // Deep nesting up to the limit is followed.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // 10000 levels just fit the scanner's limit. The last bracket ends the value, so the x is never
  // looked at.
  EXPECT_EQ(firstJsonValue(deep + "x").value(), deep);
}

}  // namespace
}  // namespace httpserver
