#include "nexus/output_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/errno_text.h"
#include "base/printable.h"

namespace nexus {
namespace fs = std::filesystem;
namespace {

// Whether anything (also a dangling symbolic link) is called `name` in `folder`; a failure other
// than "no such file" is named, so that a folder that cannot be searched is not taken for an
// empty one.
base::Result<bool> taken(const base::HeldFolder& folder, const std::string& name) {
  struct stat st{};
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  const int error = errno;
  if (error == ENOENT) return false;
  return base::fail(fmt::format("cannot look at {}: {}", (folder.path / name).string(), base::errnoText(error)));
}

}  // namespace

base::Result<base::HeldFolder> prepareOutputRoot(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(fmt::format("cannot make the output folder {}: {}", dir.string(), ec.message()));
  auto real = fs::canonical(dir, ec);
  if (ec) return base::fail(fmt::format("cannot resolve the output folder {}: {}", dir.string(), ec.message()));
  if (!fs::is_directory(real)) return base::fail(fmt::format("output folder {} is not a folder", dir.string()));
  auto root = base::openFolder(real);
  if (!root) return std::unexpected(root.error());
  // Without /proc the files could be made, but not handed to the library: better said at once.
  struct stat held{};
  struct stat again{};
  if (::fstat(root->fd.get(), &held) != 0 || ::stat(base::descriptorPath(root->fd.get()).c_str(), &again) != 0 ||
      held.st_dev != again.st_dev || held.st_ino != again.st_ino) {
    return base::fail(fmt::format("cannot reach the output folder {} through {}: is /proc mounted?", dir.string(),
                                  base::descriptorPath(root->fd.get())));
  }
  return root;
}

base::Result<OutputPlace> resolveOutputPath(const base::HeldFolder& root, std::string_view name,
                                            std::int64_t seriesID) {
  if (name.empty()) return base::fail("empty file name");
  if (name.find('\0') != std::string_view::npos) return base::fail("file name holds a NUL character");
  // Such a name would turn up in listings and in every line that names the file; it is refused,
  // named escaped, rather than written.
  if (!base::isPlainText(name)) {
    return base::fail(fmt::format("file name \"{}\" holds a control character or is not UTF-8", base::printable(name)));
  }
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0; begin <= name.size();) {
    const std::size_t end = std::min(name.find('/', begin), name.size());
    const auto part = name.substr(begin, end - begin);
    if (part == "..") return base::fail(fmt::format("file name {:?} has a \"..\" component", name));
    if (!part.empty() && part != ".") parts.push_back(part);
    begin = end + 1;
  }
  if (parts.empty() || name.back() == '/' || name.ends_with("/.") || name == ".") {
    return base::fail(fmt::format("file name {:?} names no file", name));
  }

  // Each folder is opened in the one before it, made where missing.
  auto folder = base::reopenFolder(root);
  if (!folder) return std::unexpected(folder.error());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = base::openSubfolder(*folder, parts[i]);
    if (!next) return base::fail(fmt::format("file name {:?}", name), next.error());
    folder = std::move(next);
  }

  // Checked here rather than left to the file's creation, whose library does not say why it failed.
  if (::faccessat(folder->fd.get(), ".", W_OK | X_OK, 0) != 0) {
    return base::fail(fmt::format("cannot create files in {}: {}", folder->path.string(), base::errnoText(errno)));
  }
  const std::string wanted(parts.back());
  const auto wantedTaken = taken(*folder, wanted);
  if (!wantedTaken) return std::unexpected(wantedTaken.error());
  if (!*wantedTaken) return OutputPlace{std::move(*folder), wanted};
  const std::string stem = fs::path(wanted).stem().string();
  for (int n = 1; n <= 1000; ++n) {
    std::string other =
        n == 1 ? fmt::format("{}-series{}.h5", stem, seriesID) : fmt::format("{}-series{}-{}.h5", stem, seriesID, n);
    const auto otherTaken = taken(*folder, other);
    if (!otherTaken) return std::unexpected(otherTaken.error());
    if (!*otherTaken) return OutputPlace{std::move(*folder), std::move(other)};
  }
  return base::fail(fmt::format("{} and a thousand alternatives exist already", (folder->path / wanted).string()));
}

}  // namespace nexus
