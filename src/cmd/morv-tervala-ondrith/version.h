#pragma once
// The action of the `version` sub-command.

#include <iostream>

#include "base/error.h"
#include "types/state.h"

namespace cmd {

// Four aligned lines, or with `structured` the build metadata as one compact JSON line:
//   Version:     0.0.1
//   Build time:  2021-10-25 07:31:16 +0000 UTC
//   Git URL:     https://example.org/detector.git
//   Git hash:    0123456789abcdef0123456789abcdef01234567
// Fails only where the build time has no JSON form; nothing is written then.
base::Status version(bool structured, const types::BuildMeta& buildMeta, std::ostream& out = std::cout);

}  // namespace cmd
