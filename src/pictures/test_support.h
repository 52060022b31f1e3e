#pragma once
// Test support for the pictures: events made of x, y and millisecond triples.

#include <array>
#include <cstdint>
#include <vector>

#include "types/event_columns.h"

namespace pictures::testing {

inline types::Columns events(const std::vector<std::array<std::uint64_t, 3>>& xyMs) {
  types::Columns c(xyMs.size());
  c.fields = types::bit(types::kX) | types::bit(types::kY) | types::bit(types::kMillisecond);
  c.size = xyMs.size();
  for (std::size_t i = 0; i < xyMs.size(); ++i) {
    c.values[types::kX][i] = xyMs[i][0];
    c.values[types::kY][i] = xyMs[i][1];
    c.values[types::kMillisecond][i] = xyMs[i][2];
  }
  return c;
}

// The same events with t values as well.
inline types::Columns withT(types::Columns c, const std::vector<std::uint64_t>& t) {
  c.fields |= types::bit(types::kT);
  for (std::size_t i = 0; i < c.size; ++i) c.values[types::kT][i] = t[i];
  return c;
}

// A spot of 1000 events at x 4000-4006 and y 12000-12004, one a millisecond, and one event at the
// far corner of 14-bit x and y that makes the bins 16 pixels wide; t 20000-20049 for the spot's,
// 60000 for the corner's.
inline types::Columns spot() {
  std::vector<std::array<std::uint64_t, 3>> xyMs;
  std::vector<std::uint64_t> t;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    xyMs.push_back({4000 + i % 7, 12000 + i % 5, i});
    t.push_back(20000 + i % 50);
  }
  xyMs.push_back({16383, 16383, 999});
  t.push_back(60000);
  return withT(events(xyMs), t);
}

}  // namespace pictures::testing
