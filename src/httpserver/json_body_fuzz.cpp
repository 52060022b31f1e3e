// Reads arbitrary bytes as the body of a configuration PUT: the first JSON value, the member
// "value", and the exposure time's whole milliseconds. Boost.JSON serves as the second opinion
// on what is valid JSON, and a decimal-string reference gives the exact truncation.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/exposure.h"
#include "httpserver/json_body.h"
#include "httpserver/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether Boost.JSON takes the text as exactly one JSON value. It refuses two things that JSON
// allows: escapes of lone surrogates (replaced first, as the reader does) and numbers beyond a
// double's range (counted as valid here).
enum class Verdict { Valid, Invalid, NumberTooLarge };
Verdict boostVerdict(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 100000;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::parse(httpserver::replaceLoneSurrogateEscapes(text), ec, {}, options);
  if (!ec) return Verdict::Valid;
  if (ec == boost::json::error::exponent_overflow) return Verdict::NumberTooLarge;
  return Verdict::Invalid;
}

bool knownErrorText(const std::string& text) {
  return text == "EOF" || text == "unexpected EOF" || text.starts_with("invalid character ") ||
         text == "exceeded max depth" || text.starts_with("json: cannot unmarshal ");
}

// The whole milliseconds of a valid JSON number text, truncated toward zero, worked out on its
// decimal digits alone: nothing when beyond the limit.
std::optional<std::int64_t> referenceMilliseconds(std::string_view number) {
  bool negative = false;
  if (number.front() == '-') {
    negative = true;
    number.remove_prefix(1);
  }
  std::string digits;
  std::int64_t shift = 0;  // the value is digits * 10^shift
  std::size_t i = 0;
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) digits += number[i];
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      digits += number[i];
      --shift;
    }
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (number[i] == '+' || number[i] == '-') negativeExponent = number[i++] == '-';
    std::int64_t exponent = 0;
    for (; i < number.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000);
    shift += negativeExponent ? -exponent : exponent;
  }
  const auto firstNonZero = digits.find_first_not_of('0');
  if (firstNonZero == std::string::npos) return 0;
  digits.erase(0, firstNonZero);
  // Whole part: drop the fraction digits, or append zeros (at most enough to pass the limit).
  if (shift < 0) {
    const auto drop =
        static_cast<std::size_t>(std::min<std::int64_t>(-shift, static_cast<std::int64_t>(digits.size())));
    digits.resize(digits.size() - drop);
    if (digits.empty()) return 0;
  } else {
    digits.append(static_cast<std::size_t>(std::min<std::int64_t>(shift, 20)), '0');
  }
  if (digits.size() > 10) return std::nullopt;
  const std::int64_t whole = std::stoll(digits);
  if (whole > httpserver::kMaxExposureMilliseconds) return std::nullopt;
  return negative ? -whole : whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto first = httpserver::firstJsonValue(body);
  if (first) {
    // A prefix of the body, and one valid JSON value.
    check(first->data() == body.data() && first->size() <= body.size());
    check(boostVerdict(*first) != Verdict::Invalid);
  } else {
    check(knownErrorText(first.error().text()));
  }
  // A body that is one JSON value and nothing else is read whole.
  if (boostVerdict(body) == Verdict::Valid && (first || first.error().text() != "exceeded max depth")) {
    check(first.has_value());
    check(trim(*first) == trim(body));
  }

  const auto member = httpserver::valueMemberText(body);
  check(member.has_value() == (first.has_value() && (trim(*first).front() == '{' || trim(*first).front() == 'n')));
  if (!member) {
    check(knownErrorText(member.error().text()));
    return 0;
  }
  check(boostVerdict(*member) != Verdict::Invalid);
  const auto value = httpserver::readValueMember(body);
  if (httpserver::kindOf(*member) == httpserver::JsonKind::Number) {
    check(httpserver::truncatedMilliseconds(*member) == referenceMilliseconds(*member));
  } else {
    // Boost.JSON refuses an object or array that holds a number beyond a double's range; the
    // handlers read a value only when it is a string.
    check(value.has_value() || boostVerdict(*member) == Verdict::NumberTooLarge);
  }
  return 0;
}
