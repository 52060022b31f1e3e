/*
 * Renders the build metadata as JSON, where the conversion can fail, or as labelled text.
 */
#include "cmd/morv-tervala-ondrith/version.h"

#include <fmt/format.h>

namespace cmd {

base::Status version(bool structured, const types::BuildMeta& buildMeta, std::ostream& out) {
  if (structured) {
    // Converted completely before the first write, so a failure leaves the stream untouched.
    auto json = types::buildMetaJson(buildMeta);
    if (!json) return std::unexpected(json.error());
    out << *json << '\n' << std::flush;
    return {};
  }
  // "Version:" has 8 characters, so 4 of padding and the separating space put its value in column
  // 14.
  out << fmt::format("{:<12} {}\n", "Version:", buildMeta.Version)
      << fmt::format("{:<12} {}\n", "Build time:", types::timestampText(buildMeta.BuildTime))
      << fmt::format("{:<12} {}\n", "Git URL:", buildMeta.GitURL)
      << fmt::format("{:<12} {}\n", "Git hash:", buildMeta.GitHash) << std::flush;
  return {};
}

}  // namespace cmd
