#pragma once
// Reading the body of a configuration PUT: only the first JSON value of the body counts, with the
// error texts clients of this service know ("EOF", "unexpected EOF",
// "invalid character 'x' looking for beginning of value").

#include <boost/json/value.hpp>
#include <string_view>

#include "base/error.h"

namespace httpserver {

// The extent of the first JSON value in `body` (leading blanks included); what follows it is not
// looked at. Fails with "EOF" for a body without any value, "unexpected EOF" for one that ends
// inside the value, and "invalid character ..." or "exceeded max depth" for broken JSON.
base::Result<std::string_view> firstJsonValue(std::string_view body);

// The text of the member "value" of the body's first JSON value, matched without regard to case,
// the last of several matches winning; "null" when the value is null or has no such member. A
// first value that is neither an object nor null is an error. The text is valid JSON.
base::Result<std::string_view> valueMemberText(std::string_view body);

// What a valid JSON value text is, told by its first character.
enum class JsonKind { Null, Bool, Number, String, Array, Object };
JsonKind kindOf(std::string_view value);

// The member "value" of the body's first JSON value, matched without regard to case, the last of
// several matches winning; null when the value is null or has no such member. A first value that
// is neither an object nor null is an error. Text that is not Unicode (invalid UTF-8 bytes, lone surrogate
// escapes) reads as U+FFFD.
base::Result<boost::json::value> readValueMember(std::string_view body);

}  // namespace httpserver
