/*
 * Checks both output forms of version, captured in a string stream instead of standard output. The
 * build time is shown in the process's local zone, so each test sets a zone through ZoneGuard
 * before calling version, and the expected times hold only for that zone. Tests share kMeta and
 * change a copy where they need another build time.
 */
#include "cmd/morv-tervala-ondrith/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "base/zone_guard.h"

namespace cmd {
namespace {

using base::ZoneGuard;

const types::BuildMeta kMeta{
    .ApplicationName = "morv-tervala-ondrith",
    .Version = "0.0.1",
    .BuildTime = {.seconds = 1635147076, .nanoseconds = 0},
    .GitURL = "https://example.org/detector.git",
    .GitHash = "0123456789abcdef0123456789abcdef01234567",
};

TEST(Version, TextFormAlignsTheLabels) {
  ZoneGuard zone("UTC");
  std::ostringstream out;
  ASSERT_TRUE(version(false, kMeta, out));
  EXPECT_EQ(out.str(),
            "Version:     0.0.1\n"
            "Build time:  2021-10-25 07:31:16 +0000 UTC\n"
            "Git URL:     https://example.org/detector.git\n"
            "Git hash:    0123456789abcdef0123456789abcdef01234567\n");
}

TEST(Version, EmptyValuesKeepThePaddedLabel) {
  ZoneGuard zone("UTC");
  std::ostringstream out;
  // The build time is left at its default, which prints as second 0 of the epoch. The blanks after
  // the empty labels are part of the expected text.
  types::BuildMeta empty;
  empty.ApplicationName = "morv-tervala-ondrith";
  ASSERT_TRUE(version(false, empty, out));
  EXPECT_EQ(out.str(),
            "Version:     \n"
            "Build time:  1970-01-01 00:00:00 +0000 UTC\n"
            "Git URL:     \n"
            "Git hash:    \n");
}

TEST(Version, StructuredFormIsOneJsonLine) {
  // Berlin still has summer time on 25 October 2021, so 07:31:16 UTC becomes 09:31:16+02:00.
  ZoneGuard zone("Europe/Berlin");
  std::ostringstream out;
  ASSERT_TRUE(version(true, kMeta, out));
  EXPECT_EQ(out.str(),
            R"({"application_name":"morv-tervala-ondrith","version":"0.0.1","build_time":"2021-10-25T09:31:16+02:00",)"
            R"("git_url":"https://example.org/detector.git","git_hash":"0123456789abcdef0123456789abcdef01234567"})"
            "\n");
}

TEST(Version, StructuredFormFailsForAYearBeyond9999AndWritesNothing) {
  ZoneGuard zone("UTC");
  auto meta = kMeta;
  // The first second that needs a five-digit year, one after 9999-12-31 23:59:59. This relies on
  // the UTC zone above: in a zone west of it the local year would still be 9999.
  meta.BuildTime.seconds = 253402300800;  // 10000-01-01 00:00:00 UTC
  std::ostringstream out;
  const auto done = version(true, meta, out);
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().text().empty());
  EXPECT_EQ(out.str(), "");

  // The text form still has something to show.
  ASSERT_TRUE(version(false, meta, out));
  EXPECT_NE(out.str().find("Build time:  10000-01-01 00:00:00 +0000 UTC\n"), std::string::npos) << out.str();
}

TEST(Version, TextFormShowsTheOffsetWhereTheZoneHasNoAbbreviation) {
  struct Case {
    const char* zone;
    const char* buildTime;
  };
  // In these zone texts a positive number means west of UTC: XYZ with 3 turns 07:31:16 into
  // 04:31:16 -0300, and -5:30 gives 13:01:16 +0530. Without an abbreviation the offset is printed
  // twice.
  const Case cases[] = {
      // The C library takes these zones as UTC without any abbreviation.
      {"<>-3", "2021-10-25 07:31:16 +0000 +0000"},
      {"<>0", "2021-10-25 07:31:16 +0000 +0000"},
      // An abbreviation that happens to look like an offset is still the abbreviation.
      {"<+0530>-5:30", "2021-10-25 13:01:16 +0530 +0530"},
      {"<XYZ>3", "2021-10-25 04:31:16 -0300 XYZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ZoneGuard zone(c.zone);
    std::ostringstream out;
    ASSERT_TRUE(version(false, kMeta, out));
    // The newlines at both ends make the match cover the whole line, so extra text after the zone
    // fails too.
    EXPECT_NE(out.str().find(std::string("\nBuild time:  ") + c.buildTime + "\n"), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace cmd
