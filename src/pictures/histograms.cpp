#include "pictures/histograms.h"

#include <algorithm>
#include <bit>
#include <span>

namespace pictures {
namespace {

// The smallest shift that brings every value up to `max` below `bins`.
int shiftFor(std::uint64_t max, std::uint64_t bins) {
  int shift = 0;
  while ((max >> shift) >= bins) ++shift;
  return shift;
}

// Counts `values` into `bins` (bins of 2^shift from 0), merging neighbours first where the largest
// value would need more than `most` bins.
void countInto(std::vector<std::uint64_t>& bins, int& shift, std::span<const std::uint64_t> values,
               std::uint64_t most) {
  const std::uint64_t last = *std::max_element(values.begin(), values.end());
  if (const int wider = shiftFor(last, most); wider > shift) {
    std::vector<std::uint64_t> merged((bins.size() >> (wider - shift)) + 1);
    for (std::size_t i = 0; i < bins.size(); ++i) merged[i >> (wider - shift)] += bins[i];
    bins.swap(merged);
    shift = wider;
  }
  bins.resize(std::max(bins.size(), static_cast<std::size_t>(last >> shift) + 1));
  for (const auto v : values) ++bins[v >> shift];
}

}  // namespace

Histograms::Histograms() = default;

void Histograms::startSeries() {
  // Taken only once images are asked for: 8 MiB that a receiver writing only files does not need.
  hits_.assign(static_cast<std::size_t>(kSide) * kSide, 0);
  hasXY_ = false;
  maxX_ = maxY_ = 0;
  xShift_ = yShift_ = 0;
  perMs_.clear();
  msShift_ = 0;
  hasT_ = false;
  perT_.clear();
  tShift_ = 0;
}

std::uint64_t Histograms::events() const {
  std::uint64_t n = 0;
  for (const auto bin : perMs_) n += bin;
  return n;
}

int Histograms::binsFor(std::uint64_t max, int shift) {
  // The range is the values' span rounded up to a power of two: a 14-bit field filled to 16383
  // shows as 16384 values, whatever spot its events make.
  return static_cast<int>(std::bit_ceil((max >> shift) + 1));
}

void Histograms::rebin(int xShift, int yShift) {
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

void Histograms::add(const types::Columns& events) {
  const std::size_t n = events.size;
  if (n == 0) return;
  if (hits_.empty()) startSeries();
  countInto(perMs_, msShift_, std::span(events.values[types::kMillisecond]).first(n), kTimeBins);
  if (types::has(events.fields, types::kT)) {
    hasT_ = true;
    countInto(perT_, tShift_, std::span(events.values[types::kT]).first(n), kTBins);
  }

  if (!types::has(events.fields, types::kX) || !types::has(events.fields, types::kY)) return;
  hasXY_ = true;
  const auto& xs = events.values[types::kX];
  const auto& ys = events.values[types::kY];
  maxX_ = std::max(maxX_, *std::max_element(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(n)));
  maxY_ = std::max(maxY_, *std::max_element(ys.begin(), ys.begin() + static_cast<std::ptrdiff_t>(n)));
  rebin(shiftFor(maxX_, kSide), shiftFor(maxY_, kSide));
  for (std::size_t i = 0; i < n; ++i) ++hits_[(ys[i] >> yShift_) * kSide + (xs[i] >> xShift_)];
}

}  // namespace pictures
