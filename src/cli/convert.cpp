/*
 * Converts option text to integers and booleans, and renders a user's text for messages. For
 * integers, parseInt takes off the sign, parseMagnitude settles the base and builds an unsigned
 * value, and parseInt then holds that value against the limit for its sign. For messages, quote
 * walks the text by UTF-8 characters: decodeRune finds the next one and printable decides between
 * copying and escaping it. Failures come back as values, and the functions share no state.
 */
#include "cli/convert.h"

#include <fmt/format.h>

#include <array>

namespace cli {
namespace {

// Sets the bit that separates upper from lower case: 'X' (0x58) becomes 'x' (0x78). Other
// characters may change too, but only letters land in a to z.
char lower(char c) { return static_cast<char>(c | 0x20); }

// The value of one digit in any base up to 36, or 36 for a character that is no digit.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  const char l = lower(c);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a') + 10;
  // No permitted base exceeds 36, so the caller's test d >= b refuses this value in every base.
  return 36;
}

// The magnitude behind an optional sign. The first overflow wins over a later bad digit, as the
// digits are taken from left to right.
std::expected<std::uint64_t, NumberError> parseMagnitude(std::string_view s, int base) {
  if (s.empty()) return std::unexpected(NumberError::syntax);
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // Three characters mean that something follows the prefix. A bare "0x" falls through to
      // octal, where x is no digit, and so ends as a syntax error.
      if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else {
        // For "0" nothing is left after this; the loop then does not run and the result is 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  const auto b = static_cast<std::uint64_t>(base);
  // For base 10 this is 1844674407370955162, and ten times that is 18446744073709551620, just
  // above the largest value 18446744073709551615.
  const std::uint64_t cutoff = UINT64_MAX / b + 1;  // the smallest n for which n * base overflows
  std::uint64_t n = 0;
  for (const char c : s) {
    const std::uint64_t d = digitValue(c);
    if (d >= b) return std::unexpected(NumberError::syntax);
    if (n >= cutoff) return std::unexpected(NumberError::range);
    n *= b;
    const std::uint64_t next = n + d;
    // The product fitted, but the digit can still carry it over: 18446744073709551610 + 6 wraps to
    // 0, which is less than n.
    if (next < n) return std::unexpected(NumberError::range);
    n = next;
  }
  return n;
}

bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0xa0) return false;  // C1 controls and the no-break space
  if (r == 0xad || r == 0x1680 || r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;  // spaces of other widths, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202f) return false;  // line and paragraph separators, embeddings
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  return true;
}

// The code point of the UTF-8 sequence at the front of s and its length, or nothing when the
// bytes are not valid UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decodeRune(std::string_view s) {
  // Needs a non-empty s, which the loop condition in quote ensures.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t length = 0;
  char32_t r = 0;
  char32_t minimum = 0;
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  // C0 and C1 could only begin overlong forms, and F5 and above would lie beyond U+10FFFF, so
  // neither counts as a lead byte.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2, r = b0 & 0x1fu, minimum = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3, r = b0 & 0x0fu, minimum = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4, r = b0 & 0x07u, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0u) != 0x80u) return std::nullopt;
    r = (r << 6) | (b & 0x3fu);
  }
  if (r < minimum || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return std::nullopt;
  return std::pair{r, length};
}

}  // namespace

std::string_view toString(NumberError error) {
  return error == NumberError::range ? "value out of range" : "parse error";
}

std::expected<std::int64_t, NumberError> parseInt(std::string_view text, int base) {
  // Checked before anything divides by the base; 0 is let through because the prefix then decides.
  if (base != 0 && (base < 2 || base > 36)) return std::unexpected(NumberError::syntax);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parseMagnitude(text, base);
  if (!magnitude) return std::unexpected(magnitude.error());
  // 2^63 is the magnitude of the smallest negative value and one more than the largest positive
  // one, hence > for negative numbers and >= for the others.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > limit) return std::unexpected(NumberError::range);
    // -(2^63) has no positive counterpart, so negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~*magnitude + 1);
  }
  if (*magnitude >= limit) return std::unexpected(NumberError::range);
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  for (const auto word : yes) {
    if (text == word) return true;
  }
  for (const auto word : no) {
    if (text == word) return false;
  }
  return std::nullopt;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto rune = decodeRune(text);
    if (!rune) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      // Drops a single byte, so decoding starts again at the very next one and a valid character
      // behind a bad byte is still recognised.
      text.remove_prefix(1);
      continue;
    }
    const auto [r, length] = *rune;
    switch (r) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\v':
        out += "\\v";
        break;
      default:
        if (printable(r)) {
          out.append(text.substr(0, length));
        } else if (r < 0x80) {
          // Left for this branch are the control characters without a short escape above, and
          // 0x7f.
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace cli
