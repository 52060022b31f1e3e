#pragma once
// The serve assembly: turns the values of the `serve` sub-command into the running service.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "types/state.h"

namespace cmd {

// Returns only when the service cannot start or stops serving.
base::Status serve(const std::string& configFile, bool dummyOutput, std::int64_t controlPort, std::int64_t dataPort,
                   std::int64_t metaPort, const types::BuildMeta& buildMeta);

}  // namespace cmd
