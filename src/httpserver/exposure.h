#pragma once
// The exposure time as the control interface takes it: a JSON number of milliseconds, truncated
// toward zero exactly from its text, so that no rounding through a binary floating-point value
// (and no exponent however large) changes the whole milliseconds it names.

#include <cstdint>
#include <optional>
#include <string_view>

namespace httpserver {

// The device takes a signed 32-bit count of milliseconds; the range is kept symmetric so that a
// stored value and its negation are both representable.
inline constexpr std::int64_t kMaxExposureMilliseconds = 2'147'483'647;

// The whole milliseconds of a JSON number text (as the JSON grammar has it: sign, integer digits,
// fraction, exponent), truncated toward zero; nothing when they lie outside
// ±kMaxExposureMilliseconds. The text must already be a valid JSON number.
std::optional<std::int64_t> truncatedMilliseconds(std::string_view number);

}  // namespace httpserver
