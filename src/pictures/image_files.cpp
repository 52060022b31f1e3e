#include "pictures/image_files.h"

#include <fmt/format.h>

#include <system_error>

namespace pictures {

base::Result<std::vector<std::string>> writeImages(const Histograms& histograms, const std::filesystem::path& dir,
                                                   const Labels& labels) {
  std::vector<std::string> written;
  const auto hitPath = dir / fmt::format("{}.png", labels.seriesID);
  auto hit = hitCanvas(histograms, labels);
  if (!hit && histograms.perBin().empty()) hit = emptyHitCanvas(labels);
  if (hit) {
    if (auto s = hit->writePng(hitPath); !s) return std::unexpected(s.error());
    written.push_back(hitPath.string());
  } else if (std::error_code ec; !std::filesystem::remove(hitPath, ec) && ec) {
    return base::fail(fmt::format("cannot remove {}, left by an earlier series: {}", hitPath.string(), ec.message()));
  }
  const auto path = dir / fmt::format("{}-time.png", labels.seriesID);
  if (auto s = timeCanvas(histograms, labels).writePng(path); !s) return std::unexpected(s.error());
  written.push_back(path.string());
  return written;
}

}  // namespace pictures
