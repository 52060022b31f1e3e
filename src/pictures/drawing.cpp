#include "pictures/drawing.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pictures {
namespace {

constexpr int kPlotTop = 44;      // below the title line
constexpr double kTitleTop = 12;  // the title line's capitals
constexpr Rgb kLine = {94, 201, 98};
constexpr Rgb kBand = {33, 90, 88};

// 1234567 as "1,234,567".
std::string grouped(std::int64_t n) {
  const std::string digits = fmt::format("{}", n);
  std::string out;
  const std::size_t sign = n < 0 ? 1 : 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > sign && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string seriesText(const Labels& labels) {
  return fmt::format("Series {} · {} events · exposure {} ms", labels.seriesID, grouped(labels.events),
                     grouped(labels.exposureNanoseconds / 1000000));
}

void title(Canvas& c, double x, std::string_view text) { c.text(x, kTitleTop, text, kInk, {.size = kTitleSize}); }

// How many bins along each axis hitCanvas merges into one to show at most `maxSide`.
int mergedFor(const Histograms& h, int maxSide) {
  int merge = 1;
  while (std::max(h.binsX(), h.binsY()) / merge > maxSide && merge < Histograms::kSide) merge *= 2;
  return merge;
}

// A hit count as the colour bar labels it.
std::string countLabel(std::uint64_t n) {
  return n < 100000 ? grouped(static_cast<std::int64_t>(n)) : fmt::format("{:.3g}", static_cast<double>(n));
}

// An empty plot with `why` in its middle, on a canvas of its own.
base::Result<Canvas> emptyPlot(Size size, const PlotRect& plot, std::string_view heading, std::string_view why) {
  auto c = Canvas::create(size.width, size.height, kBackground);
  if (!c) return c;
  c->fill(plot.left, plot.top, plot.width, plot.height, kEmpty);
  c->text(plot.left + plot.width / 2.0, plot.top + plot.height / 2.0, why, kInk,
          {.size = kTitleSize, .along = Align::kCentre, .across = Align::kCentre});
  title(*c, plot.left, heading);
  return c;
}

// The x position of bin edge `i` of `bins` across the plot.
double columnX(const PlotRect& plot, std::size_t i, std::size_t bins) {
  return plot.left + static_cast<double>(i) * (plot.width - 1) / static_cast<double>(bins);
}

}  // namespace

PlotRect hitPlot(const Histograms& histograms, int maxSide) {
  const int merge = mergedFor(histograms, maxSide);
  const int w = std::max(1, histograms.binsX() / merge);
  const int h = std::max(1, histograms.binsY() / merge);
  const int scale = std::max(1, 512 / std::max(w, h));  // small ranges are enlarged to be seen
  return {kYAxisRoom, kPlotTop, w * scale, h * scale};
}

base::Result<std::optional<Canvas>> hitCanvas(const Histograms& histograms, const Labels& labels, int maxSide) {
  if (!histograms.hasXY()) return std::nullopt;
  const int merge = mergedFor(histograms, maxSide);
  const int w = std::max(1, histograms.binsX() / merge);
  const int h = std::max(1, histograms.binsY() / merge);
  const PlotRect plot = hitPlot(histograms, maxSide);
  const int scale = plot.width / w;

  const int mergeShift = std::countr_zero(static_cast<unsigned>(merge));
  std::vector<std::uint64_t> shown(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < histograms.binsY(); ++y) {
    for (int x = 0; x < histograms.binsX(); ++x)
      shown[static_cast<std::size_t>(y >> mergeShift) * static_cast<std::size_t>(w) +
            static_cast<std::size_t>(x >> mergeShift)] += histograms.hits(x, y);
  }
  const std::uint64_t most = std::max<std::uint64_t>(*std::max_element(shown.begin(), shown.end()), 1);

  // The colour bar right of the plot, its labels right of it, and its title turned beside them.
  const int barX = plot.left + plot.width + 24, barW = 20;
  const int labelsX = barX + barW + 10;
  const int barTitleX = labelsX + 64;
  auto made = Canvas::create(barTitleX + 28, plot.top + plot.height + kXAxisRoom + 26, kBackground);
  if (!made) return std::unexpected(made.error());
  Canvas& c = *made;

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
  drawXAxis(c, plot, histograms.xRange(), "x (detector pixels)", kInk);
  drawYAxis(c, plot, histograms.yRange(), "y (detector pixels)", kInk);

  // The bar runs from no hits at the bottom to the most in a bin at the top, both ends labelled,
  // with a mark at each power of ten between them that leaves room for its label.
  for (int j = 0; j < plot.height; ++j) {
    c.fill(barX, plot.top + plot.height - 1 - j, barW, 1, scaleColour((j + 0.5) / plot.height));
  }
  const auto mark = [&](double v, std::uint64_t n) {
    const int y = plot.top + plot.height - 1 - static_cast<int>(std::lround(v * (plot.height - 1)));
    c.fill(barX + barW, y, 5, 1, kInk);
    c.text(labelsX, y + 0.5, countLabel(n), kInk, {.size = kLabelSize, .across = Align::kCentre});
    return y;
  };
  const int bottomY = mark(0, 0);
  const int topY = mark(1, most);
  for (std::uint64_t decade = 1; decade < most; decade *= 10) {
    const double v = std::log1p(static_cast<double>(decade)) / top10;
    const int y = plot.top + plot.height - 1 - static_cast<int>(std::lround(v * (plot.height - 1)));
    if (y < bottomY - 16 && y > topY + 16) mark(v, decade);
    if (decade > UINT64_MAX / 10) break;
  }
  c.text(barTitleX, plot.top + plot.height / 2.0, "hits per bin (log scale)", kInk,
         {.size = kTitleSize, .along = Align::kCentre, .across = Align::kStart, .upwards = true});

  title(c, plot.left, seriesText(labels));
  c.text(plot.left, plot.top + plot.height + kXAxisRoom + 6,
         fmt::format("bins of {} × {} pixels", std::uint64_t{1} << (histograms.xShift() + mergeShift),
                     std::uint64_t{1} << (histograms.yShift() + mergeShift)),
         kInk, {.size = kLabelSize});
  return made;
}

base::Result<Canvas> emptyHitCanvas(const Labels& labels, std::string_view why) {
  const PlotRect plot{kYAxisRoom, kPlotTop, 512, 512};
  return emptyPlot({plot.left + plot.width + 30, plot.top + plot.height + 40}, plot, seriesText(labels), why);
}

PlotRect linePlot(Size size) {
  return {kYAxisRoom, kPlotTop, std::max(1, size.width - kYAxisRoom - 24),
          std::max(1, size.height - kPlotTop - kXAxisRoom - 6)};
}

base::Result<Canvas> timeCanvas(const Histograms& histograms, const Labels& labels, Size size) {
  const PlotRect plot = linePlot(size);
  auto made = Canvas::create(size.width, size.height, kBackground);
  if (!made) return made;
  Canvas& c = *made;
  c.fill(plot.left, plot.top, plot.width, plot.height, kEmpty);
  const std::vector<std::uint64_t>& perBin = histograms.perBin();
  const int msShift = histograms.millisecondShift();
  const std::size_t bins = std::max<std::size_t>(perBin.size(), 1);
  const double width = static_cast<double>(std::uint64_t{1} << msShift);
  double most = 0;
  for (auto n : perBin) most = std::max(most, static_cast<double>(n) / width);
  const double ceiling = most > 0 ? most * 1.1 : 1;
  const auto yAt = [&](double rate) { return plot.top + plot.height - rate / ceiling * (plot.height - 1); };
  if (!perBin.empty()) {
    // Each pixel column's bins: the band from the lowest to the highest, the line through their mean.
    std::vector<Point> mean, low, high;
    const auto columns = static_cast<std::size_t>(plot.width);
    for (std::size_t px = 0; px < columns; ++px) {
      const std::size_t from = px * perBin.size() / columns;
      const std::size_t to = std::max(from + 1, (px + 1) * perBin.size() / columns);
      if (from >= perBin.size()) continue;
      double sum = 0, lo = std::numeric_limits<double>::infinity(), hi = 0;
      for (std::size_t i = from; i < to && i < perBin.size(); ++i) {
        const double rate = static_cast<double>(perBin[i]) / width;
        sum += rate;
        lo = std::min(lo, rate);
        hi = std::max(hi, rate);
      }
      const double x = plot.left + static_cast<double>(px) + 0.5;
      mean.push_back({x, yAt(sum / static_cast<double>(std::min(to, perBin.size()) - from))});
      low.push_back({x, yAt(lo)});
      high.push_back({x, yAt(hi)});
    }
    // The band as one outline: along the highs, and back along the lows.
    std::vector<Point> band(high);
    band.insert(band.end(), low.rbegin(), low.rend());
    if (band.size() > 2) {
      c.area(band, band.front().y, kBand);
      c.line(band, kBand, 1);
    }
    c.line(mean, kLine, 1.5);
    if (mean.size() == 1) c.fill(static_cast<int>(mean[0].x) - 1, static_cast<int>(mean[0].y) - 1, 3, 3, kLine);
  }
  title(
      c, plot.left,
      fmt::format("Series {} · events per millisecond · bins of {} ms", labels.seriesID, std::uint64_t{1} << msShift));
  drawYAxis(c, plot, ceiling, "events per ms", kInk);
  drawXAxis(c, plot, static_cast<double>(static_cast<std::uint64_t>(bins) << msShift),
            "time since the series began (ms)", kInk);
  return made;
}

base::Result<Canvas> spectrumCanvas(const Histograms& histograms, const Labels& labels, Size size) {
  const PlotRect plot = linePlot(size);
  const auto heading = fmt::format("Series {} · t spectrum", labels.seriesID);
  if (!histograms.hasT()) {
    return emptyPlot(size, plot, heading, histograms.perBin().empty() ? "No events" : "The events carry no t");
  }
  auto made = Canvas::create(size.width, size.height, kBackground);
  if (!made) return made;
  Canvas& c = *made;
  c.fill(plot.left, plot.top, plot.width, plot.height, kEmpty);
  const std::vector<std::uint64_t>& perT = histograms.perT();
  // The range shown is t's span rounded up to a power of two, from 0, as for x and y.
  const std::size_t bins = std::bit_ceil(std::max<std::size_t>(perT.size(), 2));
  const double most = static_cast<double>(*std::max_element(perT.begin(), perT.end()));
  const double ceiling = most > 0 ? most * 1.1 : 1;
  const auto columns = static_cast<std::size_t>(plot.width);
  std::vector<Point> outline;
  const double baseY = plot.top + plot.height;
  for (std::size_t px = 0; px < columns; ++px) {
    // The bins under this pixel column, drawn at their highest so that no peak is lost.
    const std::size_t from = px * bins / columns;
    const std::size_t to = std::max(from + 1, (px + 1) * bins / columns);
    std::uint64_t n = 0;
    for (std::size_t i = from; i < to && i < perT.size(); ++i) n = std::max(n, perT[i]);
    const double y = baseY - static_cast<double>(n) / ceiling * (plot.height - 1);
    outline.push_back({columnX(plot, px * bins / columns, bins) + 0.5, y});
  }
  c.area(outline, baseY, kBand);
  c.line(outline, kLine, 1.5);
  title(c, plot.left, fmt::format("{} · bins of {} in t", heading, grouped(std::int64_t{1} << histograms.tShift())));
  drawYAxis(c, plot, ceiling, "events per bin", kInk);
  drawXAxis(c, plot, static_cast<double>(static_cast<std::uint64_t>(bins) << histograms.tShift()),
            "t (device time bins)", kInk);
  return made;
}

}  // namespace pictures
