#pragma once
// The preview of a series: where on the detector the events landed (an x/y histogram on a
// logarithmic colour scale) and how many arrived per millisecond. Histograms have fixed sizes
// whatever the series' length: bins double in width, merging neighbours, whenever values outgrow
// them, so nothing has to be known about the fields' widths in advance.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pictures/axes.h"
#include "pictures/canvas.h"
#include "types/event_columns.h"

namespace pictures {

class HitImage {
 public:
  static constexpr int kSide = 1024;      // at most this many bins along x and y
  static constexpr int kTimeBins = 4096;  // at most this many bins along the millisecond counter

  HitImage();
  void startSeries();
  void add(const types::Columns& events);

  struct Labels {
    std::int64_t seriesID = 0;
    std::int64_t events = 0;
    std::int64_t exposureNanoseconds = 0;
  };
  // The x/y image, with axes in detector pixels and a colour scale of hits per bin; nothing when
  // the events carry no x and y. Neighbouring bins are merged, in twos along both axes, until at
  // most `maxSide` remain along each.
  std::optional<Canvas> hitCanvas(const Labels& labels, int maxSide = kSide) const;
  // Where hitCanvas draws the bins: the plot spans detector pixels 0 to xRange() left to right
  // and 0 to yRange() bottom to top.
  PlotRect hitPlot(int maxSide = kSide) const;
  // The x/y image of a series without events: an empty plot that says `why` there is none.
  static Canvas emptyHitCanvas(const Labels& labels, std::string_view why = "NO EVENTS");
  Canvas timeCanvas(const Labels& labels) const;
  // Writes "<id>.png" and "<id>-time.png" into `dir`; gives their paths. A series without events
  // gets an empty "<id>.png"; for events without x and y an "<id>.png" of an earlier series of the
  // same number is removed, so that no image is taken for this series' that is not.
  base::Result<std::vector<std::string>> write(const std::filesystem::path& dir, const Labels& labels) const;

  // Bins along x and y as shown: the values' range rounded up to a power of two, binned down.
  int binsX() const { return binsFor(maxX_, xShift_); }
  int binsY() const { return binsFor(maxY_, yShift_); }
  // The detector pixels the bins cover along x and y, from 0.
  // (2^64 for the widest fields, hence a double).
  double xRange() const { return std::ldexp(binsX(), xShift_); }
  double yRange() const { return std::ldexp(binsY(), yShift_); }
  bool hasXY() const { return hasXY_; }
  int xShift() const { return xShift_; }
  int yShift() const { return yShift_; }
  std::uint64_t hits(int binX, int binY) const {
    return hits_[static_cast<std::size_t>(binY) * kSide + static_cast<std::size_t>(binX)];
  }
  int millisecondShift() const { return msShift_; }
  const std::vector<std::uint64_t>& perBin() const { return perMs_; }
  // Events counted since the series began.
  std::uint64_t events() const;

 private:
  static int binsFor(std::uint64_t max, int shift);
  // How many bins along each axis hitCanvas merges into one to show at most `maxSide`.
  int mergedFor(int maxSide) const;
  void rebin(int xShift, int yShift);

  std::vector<std::uint64_t> hits_;  // kSide * kSide, row by row (y), each row along x
  bool hasXY_ = false;
  std::uint64_t maxX_ = 0, maxY_ = 0;
  int xShift_ = 0, yShift_ = 0;
  std::vector<std::uint64_t> perMs_;  // events per bin of 2^msShift_ milliseconds
  int msShift_ = 0;
};

}  // namespace pictures
