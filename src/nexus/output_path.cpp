#include "nexus/output_path.h"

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

// True when `p` is `root` or lies below it; both are absolute and free of symbolic links.
bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // the empty element of a trailing "/"
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Whether anything (also a dangling symbolic link) is at `p`; a failure other than "no such
// file" is named, so that a folder that cannot be searched is not taken for an empty one.
base::Result<bool> taken(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  const int error = errno;
  if (error == ENOENT) return false;
  return base::fail(fmt::format("cannot look at {}: {}", p.string(), base::errnoText(error)));
}

}  // namespace

base::Result<fs::path> prepareOutputRoot(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(fmt::format("cannot make the output folder {}: {}", dir.string(), ec.message()));
  auto root = fs::canonical(dir, ec);
  if (ec) return base::fail(fmt::format("cannot resolve the output folder {}: {}", dir.string(), ec.message()));
  if (!fs::is_directory(root)) return base::fail(fmt::format("output folder {} is not a folder", dir.string()));
  return root;
}

base::Result<fs::path> resolveOutputPath(const fs::path& root, std::string_view name, std::int64_t seriesID) {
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

  // Walk the folders one by one so that each existing one is checked where it really leads.
  fs::path folder = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const fs::path next = folder / parts[i];
    std::error_code ec;
    const auto there = taken(next);
    if (!there) return std::unexpected(there.error());
    if (*there) {
      const auto real = fs::canonical(next, ec);
      if (ec) return base::fail(fmt::format("cannot resolve {}: {}", next.string(), ec.message()));
      if (!within(root, real)) {
        return base::fail(fmt::format("file name {:?} leads outside the output folder through a symbolic link", name));
      }
      if (!fs::is_directory(real)) return base::fail(fmt::format("{} is not a folder", next.string()));
      folder = real;
    } else {
      fs::create_directory(next, ec);
      if (ec && !fs::is_directory(next)) {
        return base::fail(fmt::format("cannot make the folder {}: {}", next.string(), ec.message()));
      }
      folder = next;
    }
  }

  // Checked here rather than left to the file's creation, whose library does not say why it failed.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return base::fail(fmt::format("cannot create files in {}: {}", folder.string(), base::errnoText(errno)));
  }
  fs::path wanted = folder / parts.back();
  const auto wantedTaken = taken(wanted);
  if (!wantedTaken) return std::unexpected(wantedTaken.error());
  if (!*wantedTaken) return wanted;
  const std::string stem = fs::path(parts.back()).stem().string();
  for (int n = 1; n <= 1000; ++n) {
    fs::path other = folder / (n == 1 ? fmt::format("{}-series{}.h5", stem, seriesID)
                                      : fmt::format("{}-series{}-{}.h5", stem, seriesID, n));
    const auto otherTaken = taken(other);
    if (!otherTaken) return std::unexpected(otherTaken.error());
    if (!*otherTaken) return other;
  }
  return base::fail(fmt::format("{} and a thousand alternatives exist already", wanted.string()));
}

}  // namespace nexus
