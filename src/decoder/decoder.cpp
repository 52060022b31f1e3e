#include "decoder/decoder.h"

#include <algorithm>

namespace decoder {
namespace {

// The low `width` bits set, for a width of 0 to 64.
constexpr std::uint64_t lowBits(std::int64_t width) {
  return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// end = start + length, kept within the integers instead of overflowing.
constexpr std::int64_t endOf(const Range& r) {
  std::int64_t end = 0;
  if (__builtin_add_overflow(r.Start, r.Length, &end)) end = r.Length > 0 ? INT64_MAX : INT64_MIN;
  return end;
}

}  // namespace

std::uint64_t getSlice(std::uint64_t word, std::int64_t start, std::int64_t end) {
  // Only the word's bits from lo to hi - 1 can reach the value.
  const std::int64_t lo = std::max<std::int64_t>(start, 0);
  const std::int64_t hi = std::min<std::int64_t>(end, 64);
  if (hi <= lo || start <= -64) return 0;
  const auto bits = (word >> lo) & lowBits(hi - lo);
  return bits << (lo - start);  // below 64: start > -64 here
}

FieldDecoder::Extraction FieldDecoder::extraction(const Range& r) {
  const std::int64_t end = endOf(r);
  const std::int64_t lo = std::max<std::int64_t>(r.Start, 0);
  const std::int64_t hi = std::min<std::int64_t>(end, 64);
  if (hi <= lo || r.Start <= -64) return {};  // mask 0: the value is 0
  return {static_cast<unsigned>(lo), static_cast<unsigned>(lo - r.Start), lowBits(hi - lo)};
}

FieldDecoder::FieldDecoder(Range channel, Range timeData, Range timeTag, Range startCounter, Range xCoordinate,
                           Range yCoordinate, Range timeCoordinate, Range signCounter)
    : ranges_{channel, timeData, timeTag, startCounter, xCoordinate, yCoordinate, timeCoordinate, signCounter} {
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    fields_[i] = extraction(ranges_[i]);
    if (ranges_[i].Length != 0) present_ = static_cast<std::uint8_t>(present_ | 1u << i);
  }
}

FieldDecoder New(const sdk::DataFormat& f) {
  return FieldDecoder({f.ChannelOffset, f.ChannelLength}, {f.TimeDataOffset, f.TimeDataLength},
                      {f.TimeTagOffset, f.TimeTagLength}, {f.StartCounterOffset, f.StartCounterLength},
                      {f.Dif1Offset, f.Dif1Length}, {f.Dif2Offset, f.Dif2Length}, {f.SumOffset, f.SumLength},
                      {f.SignCounterOffset, f.SignCounterLength});
}

}  // namespace decoder
