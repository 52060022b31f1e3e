#pragma once
// The text conversions of the flag parser. Their rules and error kinds are part of the command
// line's interface: an integer option accepts exactly what parseInt accepts with base 0.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

enum class NumberError {
  syntax,  // not a number in the accepted form
  range,   // a number, but outside the signed 64-bit range
};

// "parse error" or "value out of range".
std::string_view toString(NumberError error);

// A signed 64-bit integer: an optional sign, then digits of `base` (2 to 36). With base 0 the
// prefix chooses: 0x or 0X hexadecimal, 0o or 0O octal, 0b or 0B binary, a leading 0 octal,
// else decimal. Nothing else may surround the number (no blanks, no underscores).
std::expected<std::int64_t, NumberError> parseInt(std::string_view text, int base);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False; nothing else.
std::optional<bool> parseBool(std::string_view text);

// The text in double quotes with Go-style escapes (\" \\ \n \t \x7f \u00a0 ...), so that odd bytes
// in a user's value stay visible in an error message.
std::string quote(std::string_view text);

}  // namespace cli
