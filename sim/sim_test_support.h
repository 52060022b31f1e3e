#pragma once
// Test support for the simulator: a temporary folder for ini and report files, and the report's
// JSON lines.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file into the folder and gives its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::string& path);
// Each non-empty line of the file, parsed.
std::vector<nlohmann::json> readReport(const std::string& path);

}  // namespace sim::testing
