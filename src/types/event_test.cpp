#include "types/event.h"

#include <gtest/gtest.h>

#include <limits>

namespace types {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

Event makeEvent(std::initializer_list<std::pair<EventField, std::uint64_t>> fields, std::int64_t counter = 0) {
  Event e;
  for (auto [f, v] : fields) e.set(f, v);
  e.MillisecondCounter = counter;
  return e;
}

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
  EXPECT_EQ(out, R"([{"sign_counter":1,"millisecond_counter":2},{"millisecond_counter":0})");
}

}  // namespace
}  // namespace types
