/*
 * Finds the end of one JSON value by reading it a byte at a time, without building the value. step
 * picks a handler by state_, while stack_ holds the open containers and tells what may follow a
 * finished value. A container at the top level ends with its closing bracket, but a number, string
 * or literal there ends only when the next byte arrives, so a caller at the end of its input has
 * to feed one more blank. Any result but Continue finishes the scan, and error() then explains an
 * Error.
 */
#include "httpserver/json_scanner.h"

#include <fmt/format.h>

namespace httpserver {
namespace {

// Deeper nesting than this is refused rather than followed.
constexpr std::size_t kMaxDepth = 10000;

// JSON's four blanks only; a vertical tab or form feed between tokens is an error.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Printable Latin-1 letters and signs show as themselves; controls, no-break space and soft
// hyphen are escaped.
bool printableLatin1(unsigned code) { return code > 0xA0 && code != 0xAD; }

// The offending byte in single quotes, escaped where it would not show, as in 'x', '\n', '\x01'.
std::string quoteChar(char ch) {
  // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
  // characters below.
  const auto c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", ch);
  if (!printableLatin1(c)) return fmt::format("'\\u{:04x}'", c);
  // The byte read as a Latin-1 character, written in UTF-8.
  const char utf8[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), '\0'};
  // 0xE9 becomes 0xC3 0xA9. Only one byte is quoted, so a character of several bytes in the body
  // shows as the Latin-1 reading of its first offending byte.
  return fmt::format("'{}'", utf8);
}

}  // namespace

// The default covers the number states, so a new state that is not part of a number needs its own
// case.
JsonScanner::Step JsonScanner::step(char c) {
  switch (state_) {
    case State::BeginValueOrEmpty:
      if (isSpace(c)) return Step::Continue;
      // Only directly after `[` may `]` stand in place of a value. After a comma the state is
      // BeginValue, which makes `[1,]` an error.
      if (c == ']') return endValue(c);
      return beginValue(c);
    case State::BeginValue:
      return beginValue(c);
    case State::BeginStringOrEmpty:
      if (isSpace(c)) return Step::Continue;
      if (c == '}') {
        // endValue accepts nothing but a colon while the top is ObjectKey, so the empty object is
        // first marked as if a pair were complete.
        stack_.back() = Container::ObjectValue;
        return endValue(c);
      }
      return beginString(c);
    case State::BeginString:
      return beginString(c);
    case State::EndValue:
      return endValue(c);
    case State::InString:
    case State::InStringEsc:
    case State::InStringEscU:
      return inString(c);
    case State::Literal:
      return literal(c);
    default:
      return number(c);
  }
}

JsonScanner::Step JsonScanner::beginValue(char c) {
  if (isSpace(c)) return Step::Continue;
  switch (c) {
    case '{':
      return push(Container::ObjectKey, State::BeginStringOrEmpty);
    case '[':
      return push(Container::ArrayValue, State::BeginValueOrEmpty);
    case '"':
      state_ = State::InString;
      return Step::Continue;
    case '-':
      state_ = State::Neg;
      return Step::Continue;
    case '0':
      state_ = State::Zero;
      return Step::Continue;
    case 't':
      // literalRest_ points at the letters still expected and moves on with each match.
      literalRest_ = "rue", literalName_ = "true", state_ = State::Literal;
      return Step::Continue;
    case 'f':
      literalRest_ = "alse", literalName_ = "false", state_ = State::Literal;
      return Step::Continue;
    case 'n':
      literalRest_ = "ull", literalName_ = "null", state_ = State::Literal;
      return Step::Continue;
    default:
      break;
  }
  if (c >= '1' && c <= '9') {
    state_ = State::One;
    return Step::Continue;
  }
  return fail(c, "looking for beginning of value");
}

// Keys and string values share the InString states; when the string closes, the top of stack_
// tells which of the two it was.
JsonScanner::Step JsonScanner::beginString(char c) {
  if (isSpace(c)) return Step::Continue;
  if (c == '"') {
    state_ = State::InString;
    return Step::Continue;
  }
  return fail(c, "looking for beginning of object key string");
}

// Takes the first byte after a key or value, or the bracket that closes an empty container. Number
// states also come here with the byte that ended the number, so that byte is handled once, as a
// separator or bracket.
JsonScanner::Step JsonScanner::endValue(char c) {
  if (stack_.empty()) return Step::EndBefore;
  // Setting the state matters after a number: in `[1 2]` the state would otherwise still be One,
  // and the 2 would be read as another digit.
  if (isSpace(c)) {
    state_ = State::EndValue;
    return Step::Continue;
  }
  switch (stack_.back()) {
    case Container::ObjectKey:
      if (c == ':') {
        stack_.back() = Container::ObjectValue;
        state_ = State::BeginValue;
        return Step::Continue;
      }
      return fail(c, "after object key");
    case Container::ObjectValue:
      if (c == ',') {
        stack_.back() = Container::ObjectKey;
        state_ = State::BeginString;
        return Step::Continue;
      }
      if (c != '}') return fail(c, "after object key:value pair");
      break;
    case Container::ArrayValue:
      if (c == ',') {
        state_ = State::BeginValue;
        return Step::Continue;
      }
      if (c != ']') return fail(c, "after array element");
      break;
  }
  // The closed container is itself a finished value of its parent, hence EndValue again. With no
  // parent left, the bracket is the last byte of the whole value.
  stack_.pop_back();
  state_ = State::EndValue;
  return stack_.empty() ? Step::EndWith : Step::Continue;
}

JsonScanner::Step JsonScanner::inString(char c) {
  if (state_ == State::InStringEsc) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"':
        state_ = State::InString;
        return Step::Continue;
      case 'u':
        state_ = State::InStringEscU;
        hexDigits_ = 0;
        return Step::Continue;
      default:
        return fail(c, "in string escape code");
    }
  }
  if (state_ == State::InStringEscU) {
    if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
    // Only the count of four digits is checked. A lone surrogate escape passes here and is
    // replaced later, by parseValue.
    if (++hexDigits_ == 4) state_ = State::InString;
    return Step::Continue;
  }
  if (c == '"') {
    // Even at the top level this continues; the next byte then gives EndBefore, which puts the
    // extent's end right after the quote.
    state_ = State::EndValue;
    return Step::Continue;
  }
  if (c == '\\') {
    state_ = State::InStringEsc;
    return Step::Continue;
  }
  // The cast keeps bytes from 0x80 up from looking negative. They are accepted without a UTF-8
  // check.
  if (static_cast<unsigned char>(c) < 0x20) return fail(c, "in string literal");
  return Step::Continue;
}

JsonScanner::Step JsonScanner::number(char c) {
  switch (state_) {
    case State::Neg:
      if (c == '0') {
        state_ = State::Zero;
        return Step::Continue;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::One;
        return Step::Continue;
      }
      return fail(c, "in numeric literal");
    // One differs from Zero only in taking more digits. With 0 a following digit goes to endValue,
    // so a top-level `01` yields the value `0`.
    case State::One:
      if (isDigit(c)) return Step::Continue;
      [[fallthrough]];
    case State::Zero:
      if (c == '.') {
        state_ = State::Dot;
        return Step::Continue;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::E;
        return Step::Continue;
      }
      return endValue(c);
    case State::Dot:
      if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
      state_ = State::Dot0;
      return Step::Continue;
    case State::Dot0:
      if (isDigit(c)) return Step::Continue;
      if (c == 'e' || c == 'E') {
        state_ = State::E;
        return Step::Continue;
      }
      return endValue(c);
    // The sign is optional, but at least one digit must follow: `1e+}` fails at the brace.
    case State::E:
      if (c == '+' || c == '-') {
        state_ = State::ESign;
        return Step::Continue;
      }
      [[fallthrough]];
    case State::ESign:
      if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
      state_ = State::E0;
      return Step::Continue;
    case State::E0:
      if (isDigit(c)) return Step::Continue;
      return endValue(c);
    default:
      return fail(c, "in numeric literal");
  }
}

// The state leaves Literal as soon as the terminating null is reached, so *literalRest_ is a
// letter on each call. For `nulL` the message names 'L' and the expected 'l'.
JsonScanner::Step JsonScanner::literal(char c) {
  if (c != *literalRest_) return fail(c, fmt::format("in literal {} (expecting '{}')", literalName_, *literalRest_));
  if (*++literalRest_ == '\0') state_ = State::EndValue;
  return Step::Continue;
}

JsonScanner::Step JsonScanner::push(Container container, State next) {
  // Checked before pushing, so the 10000th open container is accepted and the 10001st refused.
  if (stack_.size() >= kMaxDepth) {
    error_ = "exceeded max depth";
    return Step::Error;
  }
  stack_.push_back(container);
  state_ = next;
  return Step::Continue;
}

// Returns Error so that a handler can store the message and leave in one statement.
JsonScanner::Step JsonScanner::fail(char c, const std::string& context) {
  error_ = fmt::format("invalid character {} {}", quoteChar(c), context);
  return Step::Error;
}

}  // namespace httpserver
