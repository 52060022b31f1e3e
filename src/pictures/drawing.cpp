#include "pictures/drawing.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

namespace pictures {
namespace {

constexpr Rgb kBackground{24, 24, 28};
constexpr Rgb kInk{230, 230, 230};
constexpr Rgb kEmpty{0, 0, 0};
constexpr int kPlotTop = 60;  // below the title and the axis titles

std::string exposureText(std::int64_t ns) { return fmt::format("{} MS", ns / 1000000); }

// The title line of the hit images.
std::string hitTitle(const Labels& labels) {
  return fmt::format("SERIES {}  EVENTS {}  EXPOSURE {}", labels.seriesID, labels.events,
                     exposureText(labels.exposureNanoseconds));
}

// How many bins along each axis hitCanvas merges into one to show at most `maxSide`.
int mergedFor(const Histograms& h, int maxSide) {
  int merge = 1;
  while (std::max(h.binsX(), h.binsY()) / merge > maxSide && merge < Histograms::kSide) merge *= 2;
  return merge;
}

}  // namespace

PlotRect hitPlot(const Histograms& histograms, int maxSide) {
  const int merge = mergedFor(histograms, maxSide);
  const int w = std::max(1, histograms.binsX() / merge);
  const int h = std::max(1, histograms.binsY() / merge);
  const int scale = std::max(1, 512 / std::max(w, h));  // small ranges are enlarged to be seen
  return {kYAxisRoom, kPlotTop, w * scale, h * scale};
}

std::optional<Canvas> hitCanvas(const Histograms& histograms, const Labels& labels, int maxSide) {
  if (!histograms.hasXY()) return std::nullopt;
  const int merge = mergedFor(histograms, maxSide);
  const int w = std::max(1, histograms.binsX() / merge);
  const int h = std::max(1, histograms.binsY() / merge);
  const PlotRect plot = hitPlot(histograms, maxSide);
  const int scale = plot.width / w;
  const int barX = plot.left + plot.width + 30, barW = 24;
  const std::string_view barTitle = "HITS PER BIN";
  Canvas c(std::max(barX + barW + 70, barX + Canvas::textWidth(barTitle) + 10),
           plot.top + plot.height + kXAxisRoom + 24, kBackground);

  const int mergeShift = std::countr_zero(static_cast<unsigned>(merge));
  std::vector<std::uint64_t> shown(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < histograms.binsY(); ++y) {
    for (int x = 0; x < histograms.binsX(); ++x)
      shown[static_cast<std::size_t>(y >> mergeShift) * static_cast<std::size_t>(w) +
            static_cast<std::size_t>(x >> mergeShift)] += histograms.hits(x, y);
  }
  const std::uint64_t most = std::max<std::uint64_t>(*std::max_element(shown.begin(), shown.end()), 1);
  const double top10 = std::log1p(static_cast<double>(most));
  // The colours of small counts, which most bins have, are looked up rather than computed.
  std::vector<Rgb> colours(static_cast<std::size_t>(std::min<std::uint64_t>(most + 1, 4096)));
  for (std::size_t n = 1; n < colours.size(); ++n) colours[n] = scaleColour(std::log1p(static_cast<double>(n)) / top10);
  // Empty bins are the plot's ground, filled once.
  c.fill(plot.left, plot.top, plot.width, plot.height, kEmpty);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto n = shown[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
      if (n == 0) continue;
      const Rgb colour = n < colours.size() ? colours[n] : scaleColour(std::log1p(static_cast<double>(n)) / top10);
      // y grows upwards, as on the detector
      c.fill(plot.left + x * scale, plot.top + (h - 1 - y) * scale, scale, scale, colour);
    }
  }
  drawXAxis(c, plot, histograms.xRange(), "X (DETECTOR PIXELS)", kInk);
  drawYAxis(c, plot, histograms.yRange(), "Y (DETECTOR PIXELS)", kInk);
  // Colour bar with a mark at every power of ten.
  for (int j = 0; j < plot.height; ++j) {
    c.fill(barX, plot.top + plot.height - 1 - j, barW, 1, scaleColour((j + 0.5) / plot.height));
  }
  c.text(barX, plot.top - 22, barTitle, kInk);
  for (std::uint64_t decade = 1; decade <= most; decade *= 10) {
    const double v = std::log1p(static_cast<double>(decade)) / top10;
    const int y = plot.top + plot.height - 1 - static_cast<int>(v * (plot.height - 1));
    c.fill(barX + barW, y, 6, 2, kInk);
    c.text(barX + barW + 10, y - 7,
           decade < 100000
               ? fmt::format("{}", decade)
               : fmt::format("1E{}", static_cast<int>(std::lround(std::log10(static_cast<double>(decade))))),
           kInk);
    if (decade > UINT64_MAX / 10) break;
  }
  c.text(plot.left, 12, hitTitle(labels), kInk);
  c.text(plot.left, plot.top + plot.height + kXAxisRoom,
         fmt::format("BINS OF {} X {} PIXELS  LOG COLOUR SCALE", std::uint64_t{1} << (histograms.xShift() + mergeShift),
                     std::uint64_t{1} << (histograms.yShift() + mergeShift)),
         kInk);
  return c;
}

Canvas emptyHitCanvas(const Labels& labels, std::string_view why) {
  const PlotRect plot{kYAxisRoom, kPlotTop, 512, 512};
  Canvas c(plot.left + plot.width + 30, plot.top + plot.height + 50, kBackground);
  c.fill(plot.left, plot.top, plot.width, plot.height, kEmpty);
  c.text(plot.left + (plot.width - Canvas::textWidth(why)) / 2, plot.top + plot.height / 2 - 7, why, kInk);
  c.text(plot.left, 12, hitTitle(labels), kInk);
  return c;
}

Canvas timeCanvas(const Histograms& histograms, const Labels& labels) {
  const PlotRect plot{kYAxisRoom, kPlotTop, 1024, 300};
  Canvas c(plot.left + plot.width + 40, plot.top + plot.height + kXAxisRoom + 10, kBackground);
  c.fill(plot.left, plot.top, plot.width, plot.height, kEmpty);
  const std::vector<std::uint64_t>& perBin = histograms.perBin();
  const int msShift = histograms.millisecondShift();
  const std::size_t bins = std::max<std::size_t>(perBin.size(), 1);
  const double width = static_cast<double>(std::uint64_t{1} << msShift);
  double most = 0;
  for (auto n : perBin) most = std::max(most, static_cast<double>(n) / width);
  const double ceiling = most > 0 ? most * 1.1 : 1;
  for (int px = 0; px < plot.width; ++px) {
    // The bins under this pixel column; drawn at their highest so that no peak is lost.
    const std::size_t from = static_cast<std::size_t>(px) * bins / static_cast<std::size_t>(plot.width);
    const std::size_t to =
        std::max(from + 1, static_cast<std::size_t>(px + 1) * bins / static_cast<std::size_t>(plot.width));
    double rate = 0;
    for (std::size_t i = from; i < to && i < perBin.size(); ++i)
      rate = std::max(rate, static_cast<double>(perBin[i]) / width);
    const int bar = static_cast<int>(rate / ceiling * plot.height);
    c.fill(plot.left + px, plot.top + plot.height - bar, 1, bar, scaleColour(0.75));
  }
  c.text(plot.left, 12,
         fmt::format("SERIES {}  EVENTS {}  BIN {} MS  EXPOSURE {}", labels.seriesID, labels.events,
                     std::uint64_t{1} << msShift, exposureText(labels.exposureNanoseconds)),
         kInk);
  drawYAxis(c, plot, ceiling, "EVENTS PER MS", kInk);
  drawXAxis(c, plot, static_cast<double>(static_cast<std::uint64_t>(bins) << msShift),
            "TIME SINCE THE SERIES BEGAN (MS)", kInk);
  return c;
}

}  // namespace pictures
