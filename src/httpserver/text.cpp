#include "httpserver/text.h"

#include <optional>

namespace httpserver {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at `at`, if one starts there.
std::optional<unsigned> escapeAt(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexValue(s[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool isHigh(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t validSequenceLength(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // `s` must not be empty; the caller's loop condition sees to that.
  const unsigned char lead = byte(0);
  std::size_t n = 0;
  unsigned code = 0;
  unsigned min = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, code = lead & 0x1Fu, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, code = lead & 0x0Fu, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, code = lead & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to
  // 0xD800, a surrogate, and fails as well, while C3 A9 gives 0xE9 and passes.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string replaceLoneSurrogateEscapes(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '\\') {
      out.push_back(json[i++]);
      continue;
    }
    const auto unit = escapeAt(json, i);
    if (!unit) {
      // Any other escape is two characters; copying both keeps an escaped backslash from
      // being read as the start of a \u escape.
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    if (isHigh(*unit)) {
      const auto next = escapeAt(json, i + 6);
      if (next && isLow(*next)) {
        out.append(json.substr(i, 12));
        i += 12;
        continue;
      }
    }
    // The replacement has six characters like the escape, so the output is as long as the input
    // and fits the reservation.
    out.append(isHigh(*unit) || isLow(*unit) ? std::string_view("\\ufffd") : json.substr(i, 6));
    i += 6;
  }
  return out;
}

std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = validSequenceLength(text.substr(i));
    if (n == 0) {
      out.append(kReplacement);
      // Moves on one byte, not the length the lead announced, so a valid character after a broken
      // lead is kept; ED A0 80 becomes three U+FFFD.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace httpserver
