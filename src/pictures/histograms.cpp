#include "pictures/histograms.h"

#include <algorithm>
#include <bit>

namespace pictures {
namespace {

// The smallest shift that brings every value up to `max` below `bins`.
int shiftFor(std::uint64_t max, std::uint64_t bins) {
  int shift = 0;
  while ((max >> shift) >= bins) ++shift;
  return shift;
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
  const auto& ms = events.values[types::kMillisecond];
  const std::uint64_t lastMs = *std::max_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(n));
  if (const int shift = shiftFor(lastMs, kTimeBins); shift > msShift_) {
    std::vector<std::uint64_t> merged((perMs_.size() >> (shift - msShift_)) + 1);
    for (std::size_t i = 0; i < perMs_.size(); ++i) merged[i >> (shift - msShift_)] += perMs_[i];
    perMs_.swap(merged);
    msShift_ = shift;
  }
  perMs_.resize(std::max(perMs_.size(), static_cast<std::size_t>(lastMs >> msShift_) + 1));
  for (std::size_t i = 0; i < n; ++i) ++perMs_[ms[i] >> msShift_];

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
