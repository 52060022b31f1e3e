#pragma once
// The bit layout of the device's 64-bit event words, as the device reports it.

#include <cstdint>

namespace sdk {

struct DataFormat {
  std::int64_t Length = 0;  // bits in an event word as reported; nothing uses it
  std::int64_t ChannelOffset = 0, ChannelLength = 0;
  std::int64_t TimeDataOffset = 0, TimeDataLength = 0;
  std::int64_t TimeTagOffset = 0, TimeTagLength = 0;
  std::int64_t StartCounterOffset = 0, StartCounterLength = 0;
  std::int64_t Dif1Offset = 0, Dif1Length = 0;
  std::int64_t Dif2Offset = 0, Dif2Length = 0;
  std::int64_t SumOffset = 0, SumLength = 0;
  std::int64_t SignCounterOffset = 0, SignCounterLength = 0;

  bool operator==(const DataFormat&) const = default;
};

}  // namespace sdk
