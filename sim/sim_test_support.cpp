/*
 * Keeps each test's files in a folder of its own that vanishes with its object, and reads reports
 * back as JSON.
 */
#include "sim_test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sctdc-sim-XXXXXX").string();
  // mkdtemp writes the chosen name into `pattern` itself.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const auto p = (path_ / name).string();
  // The temporary stream closes here, so the file is complete on return.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing file gives an empty list.
std::vector<nlohmann::json> readReport(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

}  // namespace sim::testing
