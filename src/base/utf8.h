#pragma once
// One character of UTF-8 text at a time, for text from outside that may not be UTF-8 at all:
// overlong forms, surrogates, code points beyond U+10FFFF and sequences cut short are no
// character.

#include <cstddef>
#include <string_view>

namespace base {

struct Utf8Char {
  std::size_t length = 0;  // bytes of the sequence; 0 where `s` does not start with a valid one
  char32_t code = 0;
};

// The character at the start of `s` (an ASCII byte is one of its own); length 0 for an empty `s`.
Utf8Char decodeUtf8(std::string_view s);

}  // namespace base
