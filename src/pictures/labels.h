#pragma once
// What a series' pictures say of it in their titles.

#include <cstdint>

namespace pictures {

struct Labels {
  std::int64_t seriesID = 0;
  std::int64_t events = 0;
  std::int64_t exposureNanoseconds = 0;
};

}  // namespace pictures
