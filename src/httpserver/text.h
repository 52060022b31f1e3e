#pragma once
// One rule for text read from request bodies: whatever is not a Unicode scalar value (a byte
// outside a valid UTF-8 sequence, a surrogate escape without its partner) reads as U+FFFD.

#include <string>
#include <string_view>

namespace httpserver {

// The JSON text with every \u escape of a lone surrogate replaced by \ufffd; escapes of a high
// and a low surrogate in a row stay as they are. The text must already be valid JSON.
std::string replaceLoneSurrogateEscapes(std::string_view json);

// The text with each byte that does not begin a valid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace httpserver
