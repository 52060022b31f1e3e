/*
 * Loads a report whole and splits it into JSON lines: an unopenable file reads as empty and yields
 * no lines, while a malformed line makes parse throw.
 */
#include "sim_test_support.h"

#include <fstream>
#include <sstream>

namespace sim::testing {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<nlohmann::json> readReport(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

}  // namespace sim::testing
