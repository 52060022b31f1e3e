#pragma once
// Cuts a detector event word into its fields by the bit layout that the device reports. The
// streamer builds one decoder per series and calls Decode for every event word, so a decoder
// precomputes each field's shifts and mask once and decodes without branches on the layout.

#include <array>
#include <cstdint>

#include "sdk/data_format.h"
#include "types/event.h"

namespace decoder {

// One field's place in the word: its lowest bit and its number of bits (0: no such field).
struct Range {
  std::int64_t Start = 0;
  std::int64_t Length = 0;
  bool operator==(const Range&) const = default;
};

// The `length` bits of the word from bit `start` upwards, bit `start` becoming bit 0 of the
// value; positions outside 0..63 count as 0 bits. So a start of 64 or more gives 0, a field of
// 64 or more bits keeps the whole shifted word, and a field running past bit 63 gives only the
// bits up to bit 63. Defined for every pair of integers.
std::uint64_t getSlice(std::uint64_t word, std::int64_t start, std::int64_t end);

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual types::Event Decode(std::uint64_t word) const = 0;
};

class FieldDecoder final : public Decoder {
 public:
  // Every range empty: every word decodes to an event with no field.
  FieldDecoder() : FieldDecoder(Range{}, Range{}, Range{}, Range{}, Range{}, Range{}, Range{}, Range{}) {}
  FieldDecoder(Range channel, Range timeData, Range timeTag, Range startCounter, Range xCoordinate, Range yCoordinate,
               Range timeCoordinate, Range signCounter);

  // Fields set from the ranges with a non-zero length; MillisecondCounter 0.
  types::Event Decode(std::uint64_t word) const override {
    types::Event event;
    // Unrolled at -O2 too (RelWithDebInfo, what `make run` builds): a loop decodes a third as fast.
#pragma GCC unroll 8
    for (std::size_t i = 0; i < types::kEventFieldCount; ++i) {
      if (present_ >> i & 1u) {
        const auto& f = fields_[i];
        event.set(static_cast<types::EventField>(i), ((word >> f.right) & f.mask) << f.left);
      }
    }
    return event;
  }

  // In field order: ChannelRange, TimeDataRange, TimeTagRange, StartCounterRange,
  // XCoordinateRange, YCoordinateRange, TimeCoordinateRange, SignCounterRange.
  const std::array<Range, types::kEventFieldCount>& ranges() const { return ranges_; }
  const Range& ChannelRange() const { return ranges_[0]; }
  const Range& TimeDataRange() const { return ranges_[1]; }
  const Range& TimeTagRange() const { return ranges_[2]; }
  const Range& StartCounterRange() const { return ranges_[3]; }
  const Range& XCoordinateRange() const { return ranges_[4]; }
  const Range& YCoordinateRange() const { return ranges_[5]; }
  const Range& TimeCoordinateRange() const { return ranges_[6]; }
  const Range& SignCounterRange() const { return ranges_[7]; }

  bool operator==(const FieldDecoder& other) const { return ranges_ == other.ranges_; }

 private:
  // getSlice of one range as ((word >> right) & mask) << left, both shifts below 64.
  struct Extraction {
    unsigned right = 0;
    unsigned left = 0;
    std::uint64_t mask = 0;
  };
  static Extraction extraction(const Range& range);

  std::array<Range, types::kEventFieldCount> ranges_;
  std::array<Extraction, types::kEventFieldCount> fields_;
  std::uint8_t present_ = 0;
};

// The decoder for a device's layout: x from the first difference field, y from the second,
// the time coordinate from the sum field. The total length is not used.
FieldDecoder New(const sdk::DataFormat& format);

}  // namespace decoder
