/*
 * Finds a free name for a series' preview images. imageStem cuts the file name down to a usable
 * stem or to nothing, and the first imageName tries that stem and then names with the series ID,
 * asking its callback about one candidate at a time. The second imageName supplies a callback that
 * looks in a real folder.
 */
#include "morv-receive/image_name.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/errno_text.h"
#include "base/printable.h"

namespace receive {

std::string imageStem(std::string_view filename) {
  const auto slash = filename.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  // The whole component is checked, so a bad character in the extension rejects the name too.
  if (last.empty() || last == "." || last == ".." || !base::isPlainText(last)) return {};
  // As std::filesystem takes a stem: a name that begins with its only dot (".h5") has no extension.
  const auto dot = last.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot);
  // Measured without the extension, in bytes rather than characters.
  if (stem.size() > kMaxImageStem) return {};
  return std::string(stem);
}

base::Result<std::string> imageName(std::string_view filename, std::int64_t seriesID, const ImageNameTaken& taken) {
  const std::string stem = imageStem(filename);
  const std::string withID =
      stem.empty() ? fmt::format("series{}", seriesID) : fmt::format("{}-series{}", stem, seriesID);
  // The stem, "<stem>-series<id>", then "-2" to "-1000" after it; without a stem the first two are one.
  for (int n = stem.empty() ? 1 : 0; n <= 1000; ++n) {
    std::string name = n == 0 ? stem : n == 1 ? withID : fmt::format("{}-{}", withID, n);
    const auto isTaken = taken(name);
    // A failed look ends the search: a name whose state is unknown must not pass as free.
    if (!isTaken) return std::unexpected(isTaken.error());
    if (!*isTaken) return name;
  }
  return base::fail(fmt::format("images {} and a thousand alternatives exist already", withID));
}

base::Result<std::string> imageName(const base::HeldFolder& dir, std::string_view filename, std::int64_t seriesID) {
  return imageName(filename, seriesID, [&dir](const std::string& name) -> base::Result<bool> {
    for (const char* suffix : std::array{".png", "-t.png", "-time.png"}) {
      const std::string file = name + suffix;
      struct stat st{};
      // Looks through the open descriptor, so the held folder is meant even if its path has
      // changed. Without AT_SYMLINK_NOFOLLOW a dangling link would give ENOENT and seem free.
      if (::fstatat(dir.fd.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
      // errno is copied first because the formatting below may change it. ENOENT alone means that
      // the name is free.
      if (const int error = errno; error != ENOENT) {
        return base::fail(fmt::format("cannot look at {}: {}", (dir.path / file).string(), base::errnoText(error)));
      }
    }
    return false;
  });
}

}  // namespace receive
