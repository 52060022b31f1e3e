#include "types/event.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace types {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Only the listed fields become present, so a field listed with 0 differs from one left out. The
// counter is a plain signed member and has no absent state.
Event makeEvent(std::initializer_list<std::pair<EventField, std::uint64_t>> fields, std::int64_t counter = 0) {
  Event e;
  for (auto [f, v] : fields) e.set(f, v);
  e.MillisecondCounter = counter;
  return e;
}

// appendEventJson adds to what it is given, so an empty string yields the object alone.
std::string json(const Event& e) {
  std::string out;
  appendEventJson(out, e);
  return out;
}

TEST(Event, TextAndJsonForms) {
  using enum EventField;
  struct Case {
    const char* name;
    Event event;
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {"no field present", Event{},
       "{Channel:<nil> TimeData:<nil> TimeTag:<nil> StartCounter:<nil> XCoordinate:<nil> YCoordinate:<nil> "
       "TimeCoordinate:<nil> SignCounter:<nil>}",
       R"({"millisecond_counter":0})"},
      {"channel and counter", makeEvent({{Channel, 3}}, 17),
       "{Channel:3 TimeData:<nil> TimeTag:<nil> StartCounter:<nil> XCoordinate:<nil> YCoordinate:<nil> "
       "TimeCoordinate:<nil> SignCounter:<nil>}",
       R"({"channel":3,"millisecond_counter":17})"},
      {"coordinates", makeEvent({{Channel, 3}, {XCoordinate, 512}, {YCoordinate, 77}, {TimeCoordinate, 1024}}),
       "{Channel:3 TimeData:<nil> TimeTag:<nil> StartCounter:<nil> XCoordinate:512 YCoordinate:77 "
       "TimeCoordinate:1024 SignCounter:<nil>}",
       R"({"channel":3,"x":512,"y":77,"t":1024,"millisecond_counter":0})"},
      {"present zero differs from absent", makeEvent({{Channel, 0}}),
       "{Channel:0 TimeData:<nil> TimeTag:<nil> StartCounter:<nil> XCoordinate:<nil> YCoordinate:<nil> "
       "TimeCoordinate:<nil> SignCounter:<nil>}",
       R"({"channel":0,"millisecond_counter":0})"},
      {"every field at its largest",
       makeEvent({{Channel, kMax},
                  {TimeData, kMax},
                  {TimeTag, kMax},
                  {StartCounter, kMax},
                  {XCoordinate, kMax},
                  {YCoordinate, kMax},
                  {TimeCoordinate, kMax},
                  {SignCounter, kMax}},
                 std::numeric_limits<std::int64_t>::min()),
       "{Channel:18446744073709551615 TimeData:18446744073709551615 TimeTag:18446744073709551615 "
       "StartCounter:18446744073709551615 XCoordinate:18446744073709551615 YCoordinate:18446744073709551615 "
       "TimeCoordinate:18446744073709551615 SignCounter:18446744073709551615}",
       R"({"channel":18446744073709551615,"time_data":18446744073709551615,"time_tag":18446744073709551615,)"
       R"("start_counter":18446744073709551615,"x":18446744073709551615,"y":18446744073709551615,)"
       R"("t":18446744073709551615,"sign_counter":18446744073709551615,"millisecond_counter":-9223372036854775808})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.String(), c.text) << c.name;
    EXPECT_EQ(json(c.event), c.json) << c.name;
    // The bound has to hold for the longest row too: eight fields of 20 digits each and a counter
    // of 20 characters, its minus sign included.
    EXPECT_LE(json(c.event).size(), kMaxEventJsonSize) << c.name;
  }
}

TEST(Event, NumbersAtEveryDigitCountBoundary) {
  const std::uint64_t values[] = {0,        1,         9,         10,          99,       100,     999,     1000,
                                  9999,     10000,     10001,     99999,       100000,   1234567, 9999999, 10000000,
                                  99999999, 100000000, 100000001, 4294967295u, kMax - 1, kMax};
  for (const auto v : values) {
    Event e = makeEvent({{EventField::TimeTag, v}}, static_cast<std::int64_t>(v / 2));
    EXPECT_EQ(json(e),
              "{\"time_tag\":" + std::to_string(v) + ",\"millisecond_counter\":" + std::to_string(v / 2) + "}");
  }
  EXPECT_EQ(json(makeEvent({}, -1)), R"({"millisecond_counter":-1})");
  EXPECT_EQ(json(makeEvent({}, -10000)), R"({"millisecond_counter":-10000})");
}

TEST(Event, AppendKeepsWhatWasThere) {
  std::string out = "[";
  appendEventJson(out, makeEvent({{EventField::SignCounter, 1}}, 2));
  out += ",";
  appendEventJson(out, Event{});
  // The closing bracket is absent because the test adds none; what counts is that "[" and ","
  // survive the appends.
  EXPECT_EQ(out, R"([{"sign_counter":1,"millisecond_counter":2},{"millisecond_counter":0})");
}

// The JSON form written the plain way, number by number with std::to_chars: what the writer's
// tables and word tricks must reproduce byte for byte.
std::string referenceJson(const Event& e) {
  std::string out = "{";
  char digits[24];
  const auto member = [&](std::string_view key, auto value) {
    out.append("\"").append(key).append("\":");
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    out.push_back(',');
  };
  for (std::size_t i = 0; i < kEventFieldCount; ++i) {
    if ((e.present >> i & 1u) != 0) member(kEventFieldKeys[i], e.values[i]);
  }
  member("millisecond_counter", e.MillisecondCounter);
  out.back() = '}';
  return out;
}

// Values at every length and at every edge the writer treats apart: each power of ten and its
// neighbours up to 10^19, each power of two and its neighbours (the field widths, the writer's
// 2^16 table), and the largest value.
std::vector<std::uint64_t> edgeValues() {
  std::vector<std::uint64_t> values = {0, kMax - 1, kMax};
  for (std::uint64_t p = 1;; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1});
    if (p > kMax / 10) break;
  }
  for (int bits = 1; bits < 64; ++bits) {
    const std::uint64_t p = std::uint64_t{1} << bits;
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  return values;
}

std::vector<std::int64_t> edgeCounters() {
  std::vector<std::int64_t> counters = {std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::min() + 1,
                                        std::numeric_limits<std::int64_t>::max()};
  for (const auto v : edgeValues()) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
    counters.push_back(static_cast<std::int64_t>(v));
    counters.push_back(-static_cast<std::int64_t>(v));
  }
  return counters;
}

// Writes the event into a buffer of exactly the reserved room, followed by a guard that must stay
// as it was: the writer may store past the end of its text, but never past kMaxEventJsonSize.
std::string writeGuarded(const Event& e) {
  constexpr std::size_t kGuard = 64;
  std::array<char, kMaxEventJsonSize + kGuard> buffer;
  buffer.fill('\x7f');
  char* end = writeEventJson(buffer.data(), e);
  for (std::size_t i = kMaxEventJsonSize; i < buffer.size(); ++i) {
    if (buffer[i] != '\x7f') ADD_FAILURE() << "wrote past the reserved room for " << e.String();
  }
  return std::string(buffer.data(), end);
}

// Events with one field present, or all of them, at each edge value, and the counter at each edge.
TEST(EventJson, MatchesThePlainFormAtEveryEdge) {
  for (const auto v : edgeValues()) {
    for (std::size_t f = 0; f < kEventFieldCount; ++f) {
      Event e;
      e.set(static_cast<EventField>(f), v);
      ASSERT_EQ(writeGuarded(e), referenceJson(e)) << "field " << f << " = " << v;
    }
    Event all;
    for (std::size_t f = 0; f < kEventFieldCount; ++f) all.set(static_cast<EventField>(f), v);
    for (const auto counter : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
      all.MillisecondCounter = counter;
      ASSERT_EQ(writeGuarded(all), referenceJson(all)) << "every field = " << v << ", counter " << counter;
    }
  }
  for (const auto counter : edgeCounters()) {
    Event e;
    e.MillisecondCounter = counter;
    ASSERT_EQ(writeGuarded(e), referenceJson(e)) << "counter " << counter;
    e.set(EventField::SignCounter, 7);
    ASSERT_EQ(writeGuarded(e), referenceJson(e)) << "sign counter and counter " << counter;
  }
}

// Every combination of present fields, each with a few sets of values: the keys, commas and braces
// around any layout.
TEST(EventJson, MatchesThePlainFormForEveryLayout) {
  const std::array<std::array<std::uint64_t, kEventFieldCount>, 4> valueSets = {{
      {0, 0, 0, 0, 0, 0, 0, 0},
      {3, 123456789012, 255, 4294967295u, 16383, 9999, 16777215, 65535},
      {65536, 10, 4294967296u, 99999999, 100000000, 1, kMax, 655360000},
      {kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax},
  }};
  for (unsigned mask = 0; mask < 256; ++mask) {
    for (const auto& values : valueSets) {
      for (const auto counter : {std::int64_t{0}, std::int64_t{17}, std::int64_t{-42}}) {
        Event e;
        e.values = values;
        e.present = static_cast<std::uint8_t>(mask);
        for (std::size_t f = 0; f < kEventFieldCount; ++f) {
          if ((mask >> f & 1u) == 0) e.values[f] = 0;
        }
        e.MillisecondCounter = counter;
        ASSERT_EQ(writeGuarded(e), referenceJson(e)) << "present mask " << mask;
      }
    }
  }
}

// Random events: any layout, each value of a random bit length (so every length of digits and every
// way through the writer comes up often), the counter of either sign. Fixed seed.
TEST(EventJson, MatchesThePlainFormForRandomEvents) {
  std::mt19937_64 random(20240611);
  const auto ofRandomLength = [&] {
    const auto bits = static_cast<unsigned>(random() % 65);
    return bits == 0 ? 0 : random() >> (64 - bits);
  };
  for (int i = 0; i < 300'000; ++i) {
    Event e;
    const auto mask = static_cast<unsigned>(random() & 0xff);
    for (std::size_t f = 0; f < kEventFieldCount; ++f) {
      if ((mask >> f & 1u) != 0) e.set(static_cast<EventField>(f), ofRandomLength());
    }
    const auto counter = static_cast<std::int64_t>(ofRandomLength() >> 1);  // below 2^63: negates
    e.MillisecondCounter = (random() & 1) != 0 ? counter : -counter;
    ASSERT_EQ(writeGuarded(e), referenceJson(e)) << "event " << i;
  }
}

}  // namespace
}  // namespace types
