/*
 * Counts a series' events into an x/y histogram and a per-millisecond histogram, and draws both as
 * labelled PNG images. startSeries() clears the counts, add() takes batches of events and widens
 * the bins before counting values that would not fit, and write() draws whatever has been counted
 * so far. The x/y array keeps its fixed side of kSide bins, and the shifts tell how many detector
 * pixels one bin spans. Drawing only reads the counts, so a picture can be made between two
 * batches.
 */
#include "pictures/hit_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>

#include "pictures/axes.h"

namespace pictures {
namespace {

constexpr Rgb kBackground{24, 24, 28};
constexpr Rgb kInk{230, 230, 230};
constexpr Rgb kEmpty{0, 0, 0};
constexpr int kPlotTop = 60;  // below the title and the axis titles

// The smallest shift that brings every value up to `max` below `bins`.
int shiftFor(std::uint64_t max, std::uint64_t bins) {
  // For 16383 and 1024 bins this ends at 4, since 16383 >> 3 = 2047 is still too large and 16383
  // >> 4 = 1023 fits.
  int shift = 0;
  while ((max >> shift) >= bins) ++shift;
  return shift;
}

// Whole milliseconds, the rest cut off: 1999999 ns reads "1 MS".
std::string exposureText(std::int64_t ns) { return fmt::format("{} MS", ns / 1000000); }

// The title line of the hit images.
std::string hitTitle(const HitImage::Labels& labels) {
  return fmt::format("SERIES {}  EVENTS {}  EXPOSURE {}", labels.seriesID, labels.events,
                     exposureText(labels.exposureNanoseconds));
}

}  // namespace

// hits_ stays empty until startSeries() or the first non-empty add(), so hits() must not be called
// before then.
HitImage::HitImage() = default;

void HitImage::startSeries() {
  // Taken only once images are asked for: 8 MiB that a receiver writing only files does not need.
  hits_.assign(static_cast<std::size_t>(kSide) * kSide, 0);
  hasXY_ = false;
  maxX_ = maxY_ = 0;
  xShift_ = yShift_ = 0;
  perMs_.clear();
  msShift_ = 0;
}

// Every added event has a millisecond, with or without x and y, and merging bins keeps their sum,
// so this total is exact.
std::uint64_t HitImage::events() const {
  std::uint64_t n = 0;
  for (const auto bin : perMs_) n += bin;
  return n;
}

int HitImage::binsFor(std::uint64_t max, int shift) {
  // The range is the values' span rounded up to a power of two: a 14-bit field filled to 16383
  // shows as 16384 values, whatever spot its events make.
  return static_cast<int>(std::bit_ceil((max >> shift) + 1));
}

// Moves the counts into wider bins. Shifts may only grow, which add() ensures by deriving them
// from maxima that never fall within a series; a smaller one would make dx or dy negative. With dx
// = 4, bin 1023 goes to bin 63.
void HitImage::rebin(int xShift, int yShift) {
  const int dx = xShift - xShift_;
  const int dy = yShift - yShift_;
  if (dx == 0 && dy == 0) return;
  std::vector<std::uint64_t> merged(hits_.size());
  for (std::size_t y = 0; y < kSide; ++y) {
    for (std::size_t x = 0; x < kSide; ++x) {
      if (const auto n = hits_[y * kSide + x]) merged[(y >> dy) * kSide + (x >> dx)] += n;
    }
  }
  hits_.swap(merged);
  xShift_ = xShift;
  yShift_ = yShift;
}

// Events lacking x or y still count towards the time histogram. Only the first `events.size`
// values of each column are read, and an empty batch returns early because it has no largest value
// to take.
void HitImage::add(const types::Columns& events) {
  const std::size_t n = events.size;
  if (n == 0) return;
  if (hits_.empty()) startSeries();
  const auto& ms = events.values[types::kMillisecond];
  const std::uint64_t lastMs = *std::max_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(n));
  // Bins only ever widen: a batch with small times must not undo the width that earlier ones
  // needed.
  if (const int shift = shiftFor(lastMs, kTimeBins); shift > msShift_) {
    // The extra bin holds an odd last one: 5 bins halved need indices up to 4 >> 1 = 2, so three
    // bins.
    std::vector<std::uint64_t> merged((perMs_.size() >> (shift - msShift_)) + 1);
    for (std::size_t i = 0; i < perMs_.size(); ++i) merged[i >> (shift - msShift_)] += perMs_[i];
    perMs_.swap(merged);
    msShift_ = shift;
  }
  // Grows to reach the latest millisecond but never shrinks, as a batch may end before times
  // already counted.
  perMs_.resize(std::max(perMs_.size(), static_cast<std::size_t>(lastMs >> msShift_) + 1));
  for (std::size_t i = 0; i < n; ++i) ++perMs_[ms[i] >> msShift_];

  if (!types::has(events.fields, types::kX) || !types::has(events.fields, types::kY)) return;
  hasXY_ = true;
  const auto& xs = events.values[types::kX];
  const auto& ys = events.values[types::kY];
  maxX_ = std::max(maxX_, *std::max_element(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(n)));
  maxY_ = std::max(maxY_, *std::max_element(ys.begin(), ys.begin() + static_cast<std::ptrdiff_t>(n)));
  // Must come before the counting loop, which indexes with the new shifts; with the old ones a
  // large value would fall outside its row or the array.
  rebin(shiftFor(maxX_, kSide), shiftFor(maxY_, kSide));
  for (std::size_t i = 0; i < n; ++i) ++hits_[(ys[i] >> yShift_) * kSide + (xs[i] >> xShift_)];
}

// Gives a power of two, the same for both axes so that the picture keeps its proportions. 1024
// bins at a maxSide of 300 give 4, showing 256. The kSide limit ends the loop even for a maxSide
// of 0.
int HitImage::mergedFor(int maxSide) const {
  int merge = 1;
  while (std::max(binsX(), binsY()) / merge > maxSide && merge < kSide) merge *= 2;
  return merge;
}

// hitCanvas() takes its geometry from here, so positions computed from this rectangle match the
// drawn bins. A range of 16 x 16 bins is drawn at 32 pixels per bin, 512 x 512 in all; the lower
// bound of 1 keeps a narrow axis visible after merging.
PlotRect HitImage::hitPlot(int maxSide) const {
  const int merge = mergedFor(maxSide);
  const int w = std::max(1, binsX() / merge);
  const int h = std::max(1, binsY() / merge);
  const int scale = std::max(1, 512 / std::max(w, h));  // small ranges are enlarged to be seen
  return {kYAxisRoom, kPlotTop, w * scale, h * scale};
}

std::optional<Canvas> HitImage::hitCanvas(const Labels& labels, int maxSide) const {
  if (!hasXY_) return std::nullopt;
  const int merge = mergedFor(maxSide);
  const int w = std::max(1, binsX() / merge);
  const int h = std::max(1, binsY() / merge);
  const PlotRect plot = hitPlot(maxSide);
  const int scale = plot.width / w;
  const int barX = plot.left + plot.width + 30, barW = 24;
  const std::string_view barTitle = "HITS PER BIN";
  Canvas c(std::max(barX + barW + 70, barX + Canvas::textWidth(barTitle) + 10),
           plot.top + plot.height + kXAxisRoom + 24, kBackground);

  // merge is a power of two, so its trailing zeros are the shift that divides by it.
  const int mergeShift = std::countr_zero(static_cast<unsigned>(merge));
  std::vector<std::uint64_t> shown(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < binsY(); ++y) {
    for (int x = 0; x < binsX(); ++x)
      shown[static_cast<std::size_t>(y >> mergeShift) * static_cast<std::size_t>(w) +
            static_cast<std::size_t>(x >> mergeShift)] += hits(x, y);
  }
  // At least 1, so that the logarithm dividing every colour position below is above zero.
  const std::uint64_t most = std::max<std::uint64_t>(*std::max_element(shown.begin(), shown.end()), 1);
  // A natural logarithm of count + 1; the base cancels in the ratios, and a bin with a single hit
  // still lies above the bottom of the scale.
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
      // Counts beyond the table, from 4096 on, are computed one by one.
      const Rgb colour = n < colours.size() ? colours[n] : scaleColour(std::log1p(static_cast<double>(n)) / top10);
      // y grows upwards, as on the detector
      c.fill(plot.left + x * scale, plot.top + (h - 1 - y) * scale, scale, scale, colour);
    }
  }
  drawXAxis(c, plot, xRange(), "X (DETECTOR PIXELS)", kInk);
  drawYAxis(c, plot, yRange(), "Y (DETECTOR PIXELS)", kInk);
  // Colour bar with a mark at every power of ten.
  for (int j = 0; j < plot.height; ++j) {
    c.fill(barX, plot.top + plot.height - 1 - j, barW, 1, scaleColour((j + 0.5) / plot.height));
  }
  c.text(barX, plot.top - 22, barTitle, kInk);
  // Marks use the same log1p ratio as the bins, so they sit at the colour of their count. With a
  // highest count of 100, the mark for 1 is at 0.15 of the height, 10 at 0.52 and 100 at the top.
  for (std::uint64_t decade = 1; decade <= most; decade *= 10) {
    const double v = std::log1p(static_cast<double>(decade)) / top10;
    const int y = plot.top + plot.height - 1 - static_cast<int>(v * (plot.height - 1));
    c.fill(barX + barW, y, 6, 2, kInk);
    c.text(barX + barW + 10, y - 7,
           decade < 100000
               ? fmt::format("{}", decade)
               : fmt::format("1E{}", static_cast<int>(std::lround(std::log10(static_cast<double>(decade))))),
           kInk);
    // Stops before the next multiplication by ten would wrap around and keep the loop going with
    // wrong values.
    if (decade > UINT64_MAX / 10) break;
  }
  c.text(plot.left, 12, hitTitle(labels), kInk);
  c.text(plot.left, plot.top + plot.height + kXAxisRoom,
         fmt::format("BINS OF {} X {} PIXELS  LOG COLOUR SCALE", std::uint64_t{1} << (xShift_ + mergeShift),
                     std::uint64_t{1} << (yShift_ + mergeShift)),
         kInk);
  return c;
}

// Needs no histogram, so the plot has a fixed size and no axes or colour bar; `why` is centred in
// it.
Canvas HitImage::emptyHitCanvas(const Labels& labels, std::string_view why) {
  const PlotRect plot{kYAxisRoom, kPlotTop, 512, 512};
  Canvas c(plot.left + plot.width + 30, plot.top + plot.height + 50, kBackground);
  c.fill(plot.left, plot.top, plot.width, plot.height, kEmpty);
  c.text(plot.left + (plot.width - Canvas::textWidth(why)) / 2, plot.top + plot.height / 2 - 7, why, kInk);
  c.text(plot.left, 12, hitTitle(labels), kInk);
  return c;
}

Canvas HitImage::timeCanvas(const Labels& labels) const {
  const PlotRect plot{kYAxisRoom, kPlotTop, 1024, 300};
  Canvas c(plot.left + plot.width + 40, plot.top + plot.height + kXAxisRoom + 10, kBackground);
  c.fill(plot.left, plot.top, plot.width, plot.height, kEmpty);
  // At least one bin, so that a series without events still gets an axis with a range above zero.
  const std::size_t bins = std::max<std::size_t>(perMs_.size(), 1);
  // Dividing by the bin width keeps the axis in events per millisecond however far bins have
  // merged: 10 events in a 2 ms bin are a rate of 5.
  const double width = static_cast<double>(std::uint64_t{1} << msShift_);
  double most = 0;
  for (auto n : perMs_) most = std::max(most, static_cast<double>(n) / width);
  // A tenth of headroom: the highest bar takes 272 of the 300 pixels.
  const double ceiling = most > 0 ? most * 1.1 : 1;
  for (int px = 0; px < plot.width; ++px) {
    // The bins under this pixel column; drawn at their highest so that no peak is lost.
    const std::size_t from = static_cast<std::size_t>(px) * bins / static_cast<std::size_t>(plot.width);
    // At least one bin per column; with fewer bins than columns, neighbouring columns repeat the
    // same bin.
    const std::size_t to =
        std::max(from + 1, static_cast<std::size_t>(px + 1) * bins / static_cast<std::size_t>(plot.width));
    double rate = 0;
    for (std::size_t i = from; i < to && i < perMs_.size(); ++i)
      rate = std::max(rate, static_cast<double>(perMs_[i]) / width);
    const int bar = static_cast<int>(rate / ceiling * plot.height);
    c.fill(plot.left + px, plot.top + plot.height - bar, 1, bar, scaleColour(0.75));
  }
  c.text(plot.left, 12,
         fmt::format("SERIES {}  EVENTS {}  BIN {} MS  EXPOSURE {}", labels.seriesID, labels.events,
                     std::uint64_t{1} << msShift_, exposureText(labels.exposureNanoseconds)),
         kInk);
  drawYAxis(c, plot, ceiling, "EVENTS PER MS", kInk);
  drawXAxis(c, plot, static_cast<double>(static_cast<std::uint64_t>(bins) << msShift_),
            "TIME SINCE THE SERIES BEGAN (MS)", kInk);
  return c;
}

// Stops at the first failure, leaving files already written in place. The order matters for the
// returned paths: the hit image, if there is one, comes before the time plot.
base::Result<std::vector<std::string>> HitImage::write(const std::filesystem::path& dir, const Labels& labels) const {
  std::vector<std::string> written;
  const auto hitPath = dir / fmt::format("{}.png", labels.seriesID);
  auto hit = hitCanvas(labels);
  // hitCanvas() gives nothing both for no events and for events without x and y; an empty perMs_
  // tells the first case apart.
  if (!hit && perMs_.empty()) hit = emptyHitCanvas(labels);
  if (hit) {
    if (auto s = hit->writePng(hitPath); !s) return std::unexpected(s.error());
    written.push_back(hitPath.string());
  } else if (std::error_code ec; !std::filesystem::remove(hitPath, ec) && ec) {
    // remove() also returns false when there was no such file, which is fine here; only a set
    // error code is a failure.
    return base::fail(fmt::format("cannot remove {}, left by an earlier series: {}", hitPath.string(), ec.message()));
  }
  const auto path = dir / fmt::format("{}-time.png", labels.seriesID);
  if (auto s = timeCanvas(labels).writePng(path); !s) return std::unexpected(s.error());
  written.push_back(path.string());
  return written;
}

}  // namespace pictures
