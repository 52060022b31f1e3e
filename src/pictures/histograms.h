#pragma once
// What a series' preview counts: where on the detector the events landed (an x/y histogram), how
// many arrived per millisecond, and how their t values spread (the t spectrum). Histograms have fixed sizes whatever
// the series' length: bins double in width, merging neighbours, whenever values outgrow them, so nothing has to be
// known about the fields' widths in advance. Drawing them is drawing.h's.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "types/event_columns.h"

namespace pictures {

class Histograms {
 public:
  static constexpr int kSide = 1024;      // at most this many bins along x and y
  static constexpr int kTimeBins = 4096;  // at most this many bins along the millisecond counter
  static constexpr int kTBins = 4096;     // at most this many bins along t

  Histograms();
  void startSeries();
  void add(const types::Columns& events);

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
  // The t spectrum: events per bin of 2^tShift() values of t, from t = 0; empty where the events
  // carry no t.
  bool hasT() const { return hasT_; }
  int tShift() const { return tShift_; }
  const std::vector<std::uint64_t>& perT() const { return perT_; }
  // Events counted since the series began.
  std::uint64_t events() const;

 private:
  static int binsFor(std::uint64_t max, int shift);
  void rebin(int xShift, int yShift);

  std::vector<std::uint64_t> hits_;  // kSide * kSide, row by row (y), each row along x
  bool hasXY_ = false;
  std::uint64_t maxX_ = 0, maxY_ = 0;
  int xShift_ = 0, yShift_ = 0;
  std::vector<std::uint64_t> perMs_;  // events per bin of 2^msShift_ milliseconds
  int msShift_ = 0;
  bool hasT_ = false;
  std::vector<std::uint64_t> perT_;  // events per bin of 2^tShift_ values of t
  int tShift_ = 0;
};

}  // namespace pictures
