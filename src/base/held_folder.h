#pragma once
// Descriptors owned by an object, and folders held open through one. A file made below a folder
// that other users can write into is made relative to a descriptor of that folder, so that no
// later step resolves the path again: a folder swapped for a symbolic link meanwhile is not
// followed, since the descriptor still names the folder that was opened.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// A file descriptor, closed when its owner goes or is given another.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A folder held open. `path` is where it was when it was opened, for messages only: everything
// made in it goes through `fd`.
struct HeldFolder {
  UniqueFd fd;
  std::filesystem::path path;
};

// Opens the folder at `path` as the caller names it (symbolic links on the way are followed: the
// path is one the operator gave).
Result<HeldFolder> openFolder(const std::filesystem::path& path);

// Another descriptor of the same folder, for an owner of its own.
Result<HeldFolder> reopenFolder(const HeldFolder& folder);

// Opens the folder `name` (one component, no "/") in `parent`, making it where it is missing. A
// symbolic link there is refused, not followed, and so is anything else that is not a folder.
Result<HeldFolder> openSubfolder(const HeldFolder& parent, std::string_view name);

// "/proc/self/fd/<fd>": opening it opens the very file that `fd` refers to, whatever has been
// renamed or planted at the file's path since. For libraries that take only a path.
std::string descriptorPath(int fd);

// Removes `name` from `folder` if it is still the file that `fd` refers to; a file that has taken
// its place is left alone. Nothing there is no failure.
Status removeOwnFile(const HeldFolder& folder, std::string_view name, int fd);

}  // namespace base
