#pragma once
// Turning the build-time texts into the values of the BuildMeta record.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd {

// A signed 64-bit decimal number: an optional sign, then digits, nothing else (no blanks).
// Fails with "could not convert '<text>' to number: ...".
base::Result<std::int64_t> parseBuildTime(std::string_view text);

// The text without leading and trailing white space.
std::string trimSpace(std::string_view text);

}  // namespace cmd
