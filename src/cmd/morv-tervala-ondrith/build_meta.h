#pragma once
// The four texts fixed when the program is built. Each executable links its own definitions,
// generated from build_meta.cpp.in, so that tests can build the same program with other values.

#include <string_view>

namespace cmd {

extern const std::string_view buildMetaVersion;    // release version, free text
extern const std::string_view buildMetaBuildTime;  // seconds since 1970-01-01 00:00:00 UTC; empty means 0
extern const std::string_view buildMetaGitURL;
extern const std::string_view buildMetaGitHash;

}  // namespace cmd
