#pragma once
// A folder of a test's own under the system's temporary folder, made when the object is and
// removed with all it holds when the object goes: a member of a test's fixture gives each test a
// fresh one, so that no test sees another's files or leaves its own behind.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace testkit {

class ScratchDirectory {
 public:
  // `prefix` names the folder, so that one a crashed test left behind tells whose it was.
  explicit ScratchDirectory(std::string_view prefix = "morv-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      const int error = errno;
      throw std::system_error(error, std::generic_category(), "cannot make a scratch folder " + pattern);
    }
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file into the folder; gives its path.
  std::string write(const std::string& name, const std::string& content) const {
    const auto file = (path_ / name).string();
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace testkit
