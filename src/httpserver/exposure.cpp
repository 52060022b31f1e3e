#include "httpserver/exposure.h"

#include <algorithm>
#include <string>

namespace httpserver {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Any exponent beyond this moves every digit a body can hold past the decimal point or far
// beyond the range, so larger ones are held at it instead of overflowing.
constexpr std::int64_t kExponentBound = 1'000'000'000'000;

}  // namespace

std::optional<std::int64_t> truncatedMilliseconds(std::string_view number) {
  std::size_t pos = 0;
  const bool negative = pos < number.size() && number[pos] == '-';
  if (negative) ++pos;

  // All significant digits, integer part and fraction, with the decimal point `point` digits in.
  std::string digits;
  while (pos < number.size() && isDigit(number[pos])) digits.push_back(number[pos++]);
  std::int64_t point = static_cast<std::int64_t>(digits.size());
  if (pos < number.size() && number[pos] == '.') {
    ++pos;
    while (pos < number.size() && isDigit(number[pos])) digits.push_back(number[pos++]);
  }
  if (pos < number.size() && (number[pos] == 'e' || number[pos] == 'E')) {
    ++pos;
    bool negativeExponent = false;
    if (pos < number.size() && (number[pos] == '+' || number[pos] == '-')) negativeExponent = number[pos++] == '-';
    std::int64_t exponent = 0;
    while (pos < number.size() && isDigit(number[pos])) {
      exponent = std::min(exponent * 10 + (number[pos++] - '0'), kExponentBound);
    }
    point += negativeExponent ? -exponent : exponent;
  }

  // Leading zeros move the point without adding to the value.
  std::size_t first = 0;
  while (first < digits.size() && digits[first] == '0') {
    ++first;
    --point;
  }
  if (first == digits.size() || point <= 0) return 0;  // zero, or only a fraction: -0 is 0 too

  // With a non-zero leading digit, eleven or more whole digits are at least 10^10.
  constexpr std::int64_t kMaxWholeDigits = 10;
  if (point > kMaxWholeDigits) return std::nullopt;
  std::int64_t whole = 0;
  for (std::int64_t i = 0; i < point; ++i) {
    const std::size_t at = first + static_cast<std::size_t>(i);
    whole = whole * 10 + (at < digits.size() ? digits[at] - '0' : 0);
  }
  if (whole > kMaxExposureMilliseconds) return std::nullopt;
  return negative ? -whole : whole;
}

}  // namespace httpserver
