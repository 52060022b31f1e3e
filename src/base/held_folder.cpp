/*
 * Works on entries relative to a directory descriptor that is already open. openFolder resolves a
 * full path once; reopenFolder, openSubfolder and removeOwnFile then go through the held
 * descriptor and use the stored path only to word errors. New descriptors go straight into a
 * UniqueFd, so an early return needs no close of its own.
 */
#include "base/held_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errno_text.h"

namespace base {

void UniqueFd::reset(int fd) {
  // Descriptor 0 is valid, so only negative numbers mean "none". `fd` must not be the one already
  // held: it would be closed and then kept.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<HeldFolder> openFolder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("cannot open the folder {}: {}", path.string(), errnoText(errno)));
  return HeldFolder{std::move(fd), path};
}

Result<HeldFolder> reopenFolder(const HeldFolder& folder) {
  // Looking up "." from the descriptor gives a separate open of the directory, with a read
  // position of its own, which dup would share.
  UniqueFd fd(::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("cannot open the folder {} again: {}", folder.path.string(), errnoText(errno)));
  return HeldFolder{std::move(fd), folder.path};
}

Result<HeldFolder> openSubfolder(const HeldFolder& parent, std::string_view name) {
  // A string_view need not end in a null byte, which the system calls need.
  const std::string component(name);
  auto path = parent.path / component;
  // Made first, then opened: one that exists already (EEXIST) is opened the same way, and one
  // that is swapped for a link between the two steps is refused by O_NOFOLLOW.
  if (::mkdirat(parent.fd.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot make the folder {}: {}", path.string(), errnoText(errno)));
  }
  UniqueFd fd(::openat(parent.fd.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return HeldFolder{std::move(fd), std::move(path)};
  // Saved because the fstatat below may overwrite errno.
  const int error = errno;
  // O_DIRECTORY with O_NOFOLLOW says "not a folder" for a link too; which one it is, is told apart.
  struct stat st{};
  if ((error == ENOTDIR || error == ELOOP) &&
      ::fstatat(parent.fd.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return fail(fmt::format("{} is a symbolic link, which is not followed", path.string()));
    }
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", path.string()));
  }
  // Reached too when the entry vanished or became a folder before fstatat looked; the error of the
  // open is then reported.
  return fail(fmt::format("cannot open the folder {}: {}", path.string(), errnoText(error)));
}

std::string descriptorPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

Status removeOwnFile(const HeldFolder& folder, std::string_view name, int fd) {
  const std::string leaf(name);
  struct stat mine{};
  struct stat there{};
  if (::fstat(fd, &mine) != 0) {
    return fail(fmt::format("cannot remove {}: {}", (folder.path / leaf).string(), errnoText(errno)));
  }
  if (::fstatat(folder.fd.get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("cannot remove {}: {}", (folder.path / leaf).string(), errnoText(errno)));
  }
  // Inode numbers repeat across file systems, so the device is compared too. While `fd` is open
  // its inode cannot be given to a new file, so a match is the same file.
  if (there.st_dev != mine.st_dev || there.st_ino != mine.st_ino) return {};
  if (::unlinkat(folder.fd.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(fmt::format("cannot remove {}: {}", (folder.path / leaf).string(), errnoText(errno)));
  }
  return {};
}

}  // namespace base
