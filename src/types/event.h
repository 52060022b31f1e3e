#pragma once
// One decoded detector event: eight optional unsigned 64-bit fields and the series' millisecond
// count at the time of the event. Kept compact (80 bytes), since a batch holds a second's worth.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/event_fields.h"

namespace types {

enum class EventField : std::uint8_t {
  Channel,
  TimeData,
  TimeTag,
  StartCounter,
  XCoordinate,
  YCoordinate,
  TimeCoordinate,
  SignCounter,
};
inline constexpr std::size_t kEventFieldCount = 8;

// Field names of the text form, in field order.
inline constexpr std::array<std::string_view, kEventFieldCount> kEventFieldNames = {
    "Channel", "TimeData", "TimeTag", "StartCounter", "XCoordinate", "YCoordinate", "TimeCoordinate", "SignCounter"};
// Keys of the JSON form: the stream's fields (event_fields.h) before the millisecond counter.
static_assert(kEventFieldCount == kMillisecond && static_cast<int>(EventField::SignCounter) == kSignCounter &&
              static_cast<int>(EventField::XCoordinate) == kX);
inline constexpr std::array<std::string_view, kEventFieldCount> kEventFieldKeys = [] {
  std::array<std::string_view, kEventFieldCount> keys{};
  for (std::size_t i = 0; i < kEventFieldCount; ++i) keys[i] = kFields[i].key;
  return keys;
}();

struct Event {
  // A field's value counts only where its bit in `present` is set; absent fields hold 0.
  std::array<std::uint64_t, kEventFieldCount> values{};
  std::int64_t MillisecondCounter = 0;
  std::uint8_t present = 0;

  std::optional<std::uint64_t> get(EventField field) const {
    const auto i = static_cast<std::size_t>(field);
    if ((present >> i & 1u) == 0) return std::nullopt;
    return values[i];
  }
  void set(EventField field, std::uint64_t value) {
    const auto i = static_cast<std::size_t>(field);
    values[i] = value;
    present = static_cast<std::uint8_t>(present | 1u << i);
  }

  // {Channel:3 TimeData:<nil> ... SignCounter:<nil>}; the millisecond counter is not shown.
  std::string String() const;

  bool operator==(const Event&) const = default;
};

// Room that writeEventJson may need for one event.
inline constexpr std::size_t kMaxEventJsonSize = 384;

// Writes the event's JSON form, {"channel":3,"millisecond_counter":17}, at `out`, which has room
// for kMaxEventJsonSize bytes, and gives the end of what it wrote. Absent fields are left out;
// the millisecond counter is always written. This is the per-event path of the stream: no
// allocation, no escaping (keys are fixed), digits from tables with no branch on their count. It
// may store past the end of what it wrote, within the room.
char* writeEventJson(char* out, const Event& event);

void appendEventJson(std::string& out, const Event& event);

}  // namespace types
