/*
 * Turns text into a form that stays on one line, or tells whether it already is plain. printable
 * and isPlainText walk the input alike, ASCII by byte and the rest through decodeUtf8, and share
 * escaped() for characters beyond ASCII. The ASCII tests stand in both, so a change to one loop
 * has to be made in the other.
 */
#include "base/printable.h"

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A character beyond ASCII that is shown as an escape.
bool escaped(char32_t code) {
  if (code >= 0x80 && code <= 0x9F) return true;  // C1 controls
  switch (code) {
    case 0x061C:  // Arabic letter mark
    case 0x200E:  // left-to-right and right-to-left marks
    case 0x200F:
    case 0x2028:  // line and paragraph separators
    case 0x2029:
      return true;
    default:
      return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);  // embeddings, isolates
  }
}

// 0x1b splits into 1 and b and is written \x1b.
void appendByte(std::string& out, unsigned char c) {
  out.append("\\x");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Four digits are enough, since escaped() accepts nothing above U+2069.
void appendCode(std::string& out, char32_t code) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  // A lower bound: an escape is longer than what it replaces, so the result is never shorter than
  // the input.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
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
        default:
          if (c < 0x20 || c == 0x7f) {
            appendByte(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const auto ch = decodeUtf8(text.substr(i));
    if (ch.length == 0) {
      // Shows just this byte and tries again at the next, so a broken sequence does not swallow
      // valid text after it.
      appendByte(out, c);
      ++i;
    } else {
      if (escaped(ch.code)) {
        appendCode(out, ch.code);
      } else {
        out.append(text.substr(i, ch.length));
      }
      i += ch.length;
    }
  }
  return out;
}

// Empty text is plain. Newlines and tabs are not, being below 0x20.
bool isPlainText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    const auto ch = decodeUtf8(text.substr(i));
    if (ch.length == 0 || escaped(ch.code)) return false;
    i += ch.length;
  }
  return true;
}

}  // namespace base
