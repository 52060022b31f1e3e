#pragma once
// Events of a batch as columns, one per event field, the form in which receivers write them to
// files, count them into pictures and hand them to NumPy.

#include <array>
#include <cstdint>
#include <vector>

#include "types/event_fields.h"

namespace types {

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

}  // namespace types
