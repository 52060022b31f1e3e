#pragma once
// The simulator's default bit layout, as the benchmarks that decode words use it: x 0/14, y 14/14,
// t 28/24, time tag 52/8, channel 60/4.

#include "sdk/data_format.h"

namespace bench {

inline sdk::DataFormat defaultLayout() {
  sdk::DataFormat f;
  f.Length = 64;
  f.Dif1Offset = 0, f.Dif1Length = 14;
  f.Dif2Offset = 14, f.Dif2Length = 14;
  f.SumOffset = 28, f.SumLength = 24;
  f.TimeTagOffset = 52, f.TimeTagLength = 8;
  f.ChannelOffset = 60, f.ChannelLength = 4;
  return f;
}

}  // namespace bench
