#include "pictures/image_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"

namespace pictures {

base::Result<std::vector<std::string>> writeImages(const Histograms& histograms, const base::HeldFolder& dir,
                                                   const Labels& labels) {
  std::vector<std::string> written;
  const auto hitName = fmt::format("{}.png", labels.seriesID);
  auto hit = hitCanvas(histograms, labels);
  if (!hit && histograms.perBin().empty()) hit = emptyHitCanvas(labels);
  if (hit) {
    if (auto s = hit->writePng(dir, hitName); !s) return std::unexpected(s.error());
    written.push_back((dir.path / hitName).string());
  } else if (::unlinkat(dir.fd.get(), hitName.c_str(), 0) != 0) {
    if (const int error = errno; error != ENOENT) {
      return base::fail(fmt::format("cannot remove {}, left by an earlier series: {}", (dir.path / hitName).string(),
                                    base::errnoText(error)));
    }
  }
  const auto timeName = fmt::format("{}-time.png", labels.seriesID);
  if (auto s = timeCanvas(histograms, labels).writePng(dir, timeName); !s) return std::unexpected(s.error());
  written.push_back((dir.path / timeName).string());
  return written;
}

}  // namespace pictures
