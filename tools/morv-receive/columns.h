#pragma once
// Events of a batch as columns, one per event field, the form in which they are written to files
// and counted into images.

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace receive {

// The event fields in the stream's key order; the millisecond counter is always present.
enum Field : int { kChannel, kTimeData, kTimeTag, kStartCounter, kX, kY, kT, kSignCounter, kMillisecond, kFieldCount };

inline constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "channel", "time_data", "time_tag", "start_counter", "x", "y", "t", "sign_counter", "millisecond_counter"};

// A set of fields, one bit per Field.
using FieldSet = std::uint16_t;
constexpr FieldSet bit(Field f) { return static_cast<FieldSet>(1u << f); }
constexpr bool has(FieldSet s, Field f) { return (s & bit(f)) != 0; }

// Up to `capacity` events. The millisecond counter is never negative in a well-formed stream, so
// every column holds unsigned values.
struct Columns {
  explicit Columns(std::size_t capacity = 0) {
    for (auto& c : values) c.resize(capacity);
  }
  std::size_t capacity() const { return values[0].size(); }
  bool full() const { return size == capacity(); }

  FieldSet fields = 0;  // the fields the events carry
  std::size_t size = 0;
  std::array<std::vector<std::uint64_t>, kFieldCount> values;
};

}  // namespace receive
