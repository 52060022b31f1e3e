/*
 * Holds the text and JSON forms of the shared records against exact strings. The time tests set a
 * zone with ZoneGuard before they format, because the output follows the process's zone and would
 * otherwise depend on the machine. Failures that come back as errors are recognised by a part of
 * their text, while unknown state keys, which end the process, are tried in death tests.
 */
#include "types/state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/zone_guard.h"

namespace types {
namespace {

using namespace std::chrono_literals;

using base::ZoneGuard;

std::string configJson(const Configuration& c) {
  std::string out;
  appendConfigurationJson(out, c);
  return out;
}

TEST(Configuration, JsonForm) {
  EXPECT_EQ(configJson({1s, "/path/to/somewhere.h5"}),
            R"({"ExposureTime":1000000000,"Filename":"/path/to/somewhere.h5"})");
  EXPECT_EQ(configJson({}), R"({"ExposureTime":0,"Filename":""})");
  // 5 ms is written as 5000000 nanoseconds. The raw string holds the backslashes as they stand, so
  // <, > and & have to come out as six-character escapes.
  EXPECT_EQ(configJson({5ms, "a<b>&c"}), R"({"ExposureTime":5000000,"Filename":"a\u003cb\u003e\u0026c"})");
}

TEST(StateKey, Names) {
  EXPECT_EQ(toString(StateKey::READY), "READY");
  EXPECT_EQ(toString(StateKey::ACQUIRING), "ACQUIRING");
  EXPECT_EQ(toString(StateKey::ERROR), "ERROR");
}

// EXPECT_EXIT runs the call in a child process, so the test program outlives it, and matches the
// message against the child's standard error.
TEST(StateKeyDeathTest, UnknownValueEndsTheProcess) {
  EXPECT_EXIT(toString(static_cast<StateKey>(3)), testing::ExitedWithCode(2), "'3' is an unknown StateKey");
  EXPECT_EXIT(toString(static_cast<StateKey>(-1)), testing::ExitedWithCode(2), "'-1' is an unknown StateKey");
}

TEST(BuildMeta, TimeFormsInTheLocalZone) {
  struct Case {
    const char* zone;
    Timestamp t;
    std::string_view text;
    std::string_view rfc;
  };
  // St John's checks a negative offset with minutes left over, -02:30. Dubai has no lettered
  // abbreviation in the zone data, so its zone name reads +04 beside the offset +0400.
  const Case cases[] = {
      {"UTC", {1635147076, 0}, "2021-10-25 07:31:16 +0000 UTC", "2021-10-25T07:31:16Z"},
      {"Europe/Berlin", {1635147076, 0}, "2021-10-25 09:31:16 +0200 CEST", "2021-10-25T09:31:16+02:00"},
      {"America/St_Johns", {1635147076, 0}, "2021-10-25 05:01:16 -0230 NDT", "2021-10-25T05:01:16-02:30"},
      {"UTC", {0, 0}, "1970-01-01 00:00:00 +0000 UTC", "1970-01-01T00:00:00Z"},
      {"UTC", {0, 120000000}, "1970-01-01 00:00:00 +0000 UTC", "1970-01-01T00:00:00.12Z"},
      {"Asia/Dubai", {0, 0}, "1970-01-01 04:00:00 +0400 +04", "1970-01-01T04:00:00+04:00"},
  };
  for (const auto& c : cases) {
    // Set up before both calls, since each reads the zone when it formats.
    ZoneGuard zone(c.zone);
    EXPECT_EQ(timestampText(c.t), c.text) << c.zone;
    EXPECT_EQ(rfc3339(c.t).value(), c.rfc) << c.zone;
  }
}

TEST(BuildMeta, JsonForm) {
  ZoneGuard zone("UTC");
  BuildMeta meta{"morv-tervala-ondrith", "0.0.1", {1635147076, 0}, "https://example.org/x.git", "abc"};
  EXPECT_EQ(buildMetaJson(meta).value(),
            R"({"application_name":"morv-tervala-ondrith","version":"0.0.1","build_time":"2021-10-25T07:31:16Z",)"
            R"("git_url":"https://example.org/x.git","git_hash":"abc"})");
  meta.BuildTime = {253402300800, 0};  // year 10000
  auto failed = buildMetaJson(meta);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("year outside of range"), std::string::npos);
}

// POSIX zone strings count the offset west of UTC, so <+05>-5 lies five hours ahead and <-05>5
// five hours behind, without any zone data. In the first, the local year 10000 begins at
// 253402300800 - 18000 seconds, when UTC still reads 19:00 on 31 December 9999. The two INT64
// extremes have years too large for tm_year and so fail before the range is compared.
TEST(BuildMeta, JsonFormAtTheEdgesOfTheYearsItCanShow) {
  struct Case {
    const char* zone;
    Timestamp t;
    const char* buildTime;  // nullptr: no JSON form
  };
  // The year that counts is the one in the local zone, not in UTC.
  const Case cases[] = {
      {"UTC", {-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {"UTC", {-62167219201, 0}, nullptr},  // year -1
      {"UTC", {-62167219201, 999999999}, nullptr},
      {"UTC", {253402300799, 0}, "9999-12-31T23:59:59Z"},
      {"UTC", {253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
      {"UTC", {253402300800, 0}, nullptr},  // year 10000
      {"<+05>-5", {253402300799 - 5 * 3600, 0}, "9999-12-31T23:59:59+05:00"},
      {"<+05>-5", {253402300800 - 5 * 3600, 0}, nullptr},  // still 9999 in UTC
      {"<-05>5", {-62167219200 + 5 * 3600, 0}, "0000-01-01T00:00:00-05:00"},
      {"<-05>5", {-62167219201 + 5 * 3600, 0}, nullptr},  // already year 0 in UTC
      {"UTC", {INT64_MIN, 0}, nullptr},
      {"UTC", {INT64_MAX, 0}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.t.seconds);
    ZoneGuard zone(c.zone);
    const BuildMeta meta{"morv-tervala-ondrith", "0.0.1", c.t, "u", "h"};
    const auto json = buildMetaJson(meta);
    if (c.buildTime == nullptr) {
      // The streamed *json is evaluated only when the assertion fails, which is just when json
      // holds a value.
      ASSERT_FALSE(json) << *json;
      EXPECT_NE(json.error().text().find("year outside of range"), std::string::npos) << json.error().text();
      continue;
    }
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json, std::string(R"({"application_name":"morv-tervala-ondrith","version":"0.0.1","build_time":")") +
                         c.buildTime + R"(","git_url":"u","git_hash":"h"})");
  }
}

}  // namespace
}  // namespace types
