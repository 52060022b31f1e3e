/*
 * Parses the build time strictly as a decimal number and strips white space from the other build
 * texts; neither function keeps state.
 */
#include "cmd/morv-tervala-ondrith/startup.h"

#include <fmt/format.h>

#include "cli/convert.h"

namespace cmd {

base::Result<std::int64_t> parseBuildTime(std::string_view text) {
  const auto seconds = cli::parseInt(text, 10);
  if (seconds) return *seconds;
  const auto cause = fmt::format("parsing \"{}\": {}", text,
                                 seconds.error() == cli::NumberError::range ? "value out of range" : "invalid syntax");
  // The parser's message goes along as the cause, so callers can still reach it.
  return base::fail(fmt::format("could not convert '{}' to number", text), base::Error(cause));
}

std::string trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  // Empty or all-blank text ends here; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace cmd
