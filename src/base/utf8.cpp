/*
 * Takes the sequence length from the lead byte, folds in six bits per continuation byte and checks
 * the resulting value last.
 */
#include "base/utf8.h"

namespace base {

Utf8Char decodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned c = byte(0);
  if (c < 0x80) return {1, c};
  std::size_t n;
  char32_t min;
  char32_t code;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, code = c & 0x07;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Catches what the byte patterns let through: E0 80 80 yields 0, below the three-byte minimum
  // 0x800, and ED A0 80 yields the surrogate 0xD800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {n, code};
}

}  // namespace base
