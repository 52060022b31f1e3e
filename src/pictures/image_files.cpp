/*
 * Puts a series' pictures on disk one after another: hit image, t spectrum, time plot. The first
 * two are each drawn, drawn empty or removed, depending on what the histograms hold; the time plot
 * is written in every case. The first failure ends the call, and images finished before it stay in
 * the folder.
 */
#include "pictures/image_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"

namespace pictures {

namespace {

// `name` in `dir` goes: it is not this series' image.
base::Status removeLeftOver(const base::HeldFolder& dir, const std::string& name) {
  // Goes through the held descriptor, so the file leaves the folder that was opened even if its
  // path now leads elsewhere; a symbolic link is itself removed, not its target.
  if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0) {
    // errno is copied before the formatting below can change it. A missing file counts as success,
    // since the goal is only that none remains.
    if (const int error = errno; error != ENOENT) {
      return base::fail(fmt::format("cannot remove {}, left by an earlier series: {}", (dir.path / name).string(),
                                    base::errnoText(error)));
    }
  }
  return {};
}

// Writes `canvas` (or the failure to draw it) as `name`, adding its path to `written`.
base::Status write(const base::Result<Canvas>& canvas, const base::HeldFolder& dir, const std::string& name,
                   std::vector<std::string>& written) {
  if (!canvas) return std::unexpected(canvas.error());
  if (auto s = canvas->writePng(dir, name); !s) return s;
  // Reached only once the PNG is written, so the list names no image that failed.
  written.push_back((dir.path / name).string());
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> writeImages(const Histograms& histograms, const base::HeldFolder& dir,
                                                   const std::string& name, const Labels& labels) {
  std::vector<std::string> written;
  // Tells a series without events from one whose events lack x and y: the latter still fills time
  // bins, so its old hit image is removed rather than replaced by an empty one.
  const bool none = histograms.perBin().empty();
  const auto hitName = name + ".png";
  auto drawn = hitCanvas(histograms, labels);
  if (!drawn) return std::unexpected(drawn.error());
  if (std::optional<Canvas>& hit = *drawn; hit.has_value()) {
    if (auto s = write(std::move(*hit), dir, hitName, written); !s) return std::unexpected(s.error());
  } else if (none) {
    if (auto s = write(emptyHitCanvas(labels), dir, hitName, written); !s) return std::unexpected(s.error());
  } else if (auto s = removeLeftOver(dir, hitName); !s) {
    return std::unexpected(s.error());
  }
  const auto spectrumName = name + "-t.png";
  if (histograms.hasT() || none) {
    if (auto s = write(spectrumCanvas(histograms, labels), dir, spectrumName, written); !s)
      return std::unexpected(s.error());
  } else if (auto s = removeLeftOver(dir, spectrumName); !s) {
    return std::unexpected(s.error());
  }
  const auto timeName = name + "-time.png";
  if (auto s = write(timeCanvas(histograms, labels), dir, timeName, written); !s) return std::unexpected(s.error());
  return written;
}

}  // namespace pictures
