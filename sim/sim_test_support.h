#pragma once
// Test support for the simulator: the report's JSON lines.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim::testing {

std::string readFile(const std::string& path);
// Each non-empty line of the file, parsed.
std::vector<nlohmann::json> readReport(const std::string& path);

}  // namespace sim::testing
