/*
 * Appends to the caller's string in one pass over the input. Bytes below 0x80 are settled by a
 * switch; the others go to decodeUtf8, whose length says how far to move on, with 0 for a sequence
 * that is not valid.
 */
#include "base/json_writer.h"

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const auto ch = decodeUtf8(s.substr(i));
    if (ch.length == 0) {
      out.append("\\ufffd");
      // Skips a single byte, so that decoding resumes at the very next one and valid text after a
      // bad byte is kept.
      ++i;
      continue;
    }
    if (ch.code == 0x2028 || ch.code == 0x2029) {
      appendUnicodeEscape(out, ch.code);
    } else {
      out.append(s.substr(i, ch.length));
    }
    i += ch.length;
  }
  out.push_back('"');
}

}  // namespace base
