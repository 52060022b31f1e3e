#pragma once
// The event fields as the stream carries them, in its key order: the device's eight, then the
// millisecond counter that every event carries. The one table the service's writer, the
// receivers (files, pictures, the Python package) and their readers take names and widths from.

#include <array>
#include <cstdint>
#include <string_view>

namespace types {

enum Field : int { kChannel, kTimeData, kTimeTag, kStartCounter, kX, kY, kT, kSignCounter, kMillisecond, kFieldCount };

struct FieldDescription {
  std::string_view key;  // in the stream's JSON and as a dataset's or column's name
  // The unsigned width a file stores the field in: what the field holds. A value beyond it is
  // stored in 64 bits.
  int storedBits;
  std::string_view unit;  // empty: none known to the receiver
  std::string_view longName;
};

inline constexpr std::array<FieldDescription, kFieldCount> kFields = {{
    {"channel", 16, "", "TDC channel of the event (a channel number)"},
    {"time_data", 64, "", "time of the event in the detector's time bins (device units)"},
    {"time_tag", 32, "", "time tag of the event in the detector's bins (device units)"},
    {"start_counter", 32, "", "start counter of the event (a count)"},
    {"x", 16, "", "x position of the event in the detector's position bins (device units)"},
    {"y", 16, "", "y position of the event in the detector's position bins (device units)"},
    {"t", 32, "", "time of flight of the event in the detector's time bins (device units)"},
    {"sign_counter", 16, "", "sign counter of the event (a count)"},
    {"millisecond_counter", 32, "ms", "millisecond markers the detector sent before the event in the series"},
}};

// The keys alone, in field order.
inline constexpr std::array<std::string_view, kFieldCount> kFieldNames = [] {
  std::array<std::string_view, kFieldCount> names{};
  for (std::size_t i = 0; i < kFieldCount; ++i) names[i] = kFields[i].key;
  return names;
}();

// A set of fields, one bit per Field.
using FieldSet = std::uint16_t;
constexpr FieldSet bit(Field f) { return static_cast<FieldSet>(1u << f); }
constexpr bool has(FieldSet s, Field f) { return (s & bit(f)) != 0; }

// The width `f` is stored in when its values reach `max`: its own, or 64 bits for a value beyond
// it. Files and the Python package's rows both take their types from here.
constexpr int storedBitsFor(Field f, std::uint64_t max) {
  const int own = kFields[static_cast<std::size_t>(f)].storedBits;
  return own < 64 && (max >> own) != 0 ? 64 : own;
}

}  // namespace types
