/*
 * Turns the shared records into text: configuration and build metadata into JSON, a state key into
 * its name, a timestamp into two date forms. Both date forms break the seconds down through one
 * helper, which reads the process's time zone at each call, so the same timestamp gives other text
 * once TZ changes. A build time that cannot be formatted makes the metadata JSON fail with the
 * same error, while the plain text form falls back to the bare number of seconds.
 */
#include "types/state.h"

#include <fmt/format.h>

#include <ctime>

#include "base/json_writer.h"
#include "base/log.h"
#include "types/stream_keys.h"

namespace types {
namespace {

struct LocalTime {
  std::tm tm;
  long offsetSeconds;  // east of UTC
};

std::optional<LocalTime> localTime(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  LocalTime local{};
  // localtime_r, unlike localtime, need not read TZ itself, so without this call a changed zone
  // could go unnoticed.
  tzset();
  // Null means that the year does not fit tm_year, an int, as with INT64_MAX seconds.
  if (localtime_r(&t, &local.tm) == nullptr) return std::nullopt;
  local.offsetSeconds = local.tm.tm_gmtoff;
  return local;
}

// Widened before the addition, so that a tm_year near the top of int does not overflow.
std::int64_t year(const std::tm& tm) { return std::int64_t{tm.tm_year} + 1900; }

// "+hhmm" or, with a colon, "+hh:mm".
std::string offsetText(long offsetSeconds, bool colon) {
  const char sign = offsetSeconds < 0 ? '-' : '+';
  // The sign is taken off before dividing: -9000 seconds give 150 minutes and so "-02:30", not a
  // minus in both parts.
  const long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  return fmt::format("{}{:02}{}{:02}", sign, minutes / 60, colon ? ":" : "", minutes % 60);
}

}  // namespace

void appendConfigurationJson(std::string& out, const Configuration& config) {
  base::JsonWriter(out)
      .beginObject()
      .key(stream::kExposureTime)
      .integer(config.ExposureTime.count())
      .key(stream::kFilename)
      .string(config.Filename)
      .endObject();
}

std::string_view toString(StateKey key) {
  switch (key) {
    case StateKey::READY:
      return "READY";
    case StateKey::ACQUIRING:
      return "ACQUIRING";
    case StateKey::ERROR:
      return "ERROR";
  }
  base::fatal(fmt::format("'{}' is an unknown StateKey", static_cast<std::int64_t>(key)));
}

base::Result<std::string> rfc3339(Timestamp t) {
  auto local = localTime(t.seconds);
  if (!local || year(local->tm) < 0 || year(local->tm) > 9999) {
    return base::fail("Time.MarshalJSON: year outside of range [0,9999]");
  }
  const auto& tm = local->tm;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year(tm), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
  if (t.nanoseconds != 0) {
    // Padding to nine digits keeps the leading zeros: 5000 becomes "000005000" and ends as
    // ".000005". As the value is not zero, some digit stops the loop.
    std::string fraction = fmt::format("{:09}", t.nanoseconds);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  out += local->offsetSeconds == 0 ? "Z" : offsetText(local->offsetSeconds, true);
  return out;
}

std::string timestampText(Timestamp t) {
  auto local = localTime(t.seconds);
  if (!local) return fmt::format("{}s since the epoch", t.seconds);
  const auto& tm = local->tm;
  const std::string offset = offsetText(local->offsetSeconds, false);
  const std::string zone = tm.tm_zone != nullptr && *tm.tm_zone != '\0' ? tm.tm_zone : offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {} {}", year(tm), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, offset, zone);
}

base::Result<std::string> buildMetaJson(const BuildMeta& meta) {
  auto buildTime = rfc3339(meta.BuildTime);
  if (!buildTime) return std::unexpected(buildTime.error());
  std::string out;
  base::JsonWriter(out)
      .beginObject()
      .key("application_name")
      .string(meta.ApplicationName)
      .key("version")
      .string(meta.Version)
      .key("build_time")
      .string(*buildTime)
      .key("git_url")
      .string(meta.GitURL)
      .key("git_hash")
      .string(meta.GitHash)
      .endObject();
  return out;
}

}  // namespace types
