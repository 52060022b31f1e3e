#pragma once
// The records the subsystems share: acquisition settings, service state and build metadata,
// with their text and JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace types {

struct Configuration {
  base::Duration ExposureTime{0};
  std::string Filename;

  bool operator==(const Configuration&) const = default;
};

// {"ExposureTime":1000000000,"Filename":"/path/to/somewhere.h5"}
void appendConfigurationJson(std::string& out, const Configuration& config);

enum class StateKey : std::int64_t { READY = 0, ACQUIRING = 1, ERROR = 2 };

// "READY", "ACQUIRING" or "ERROR". Any other value is a programming error and ends the process.
std::string_view toString(StateKey key);

struct State {
  StateKey Key = StateKey::READY;
  std::optional<base::Error> Error;
  std::int64_t ConnectedClients = 0;
};

// A point in time, shown in the process's local time zone.
struct Timestamp {
  std::int64_t seconds = 0;      // since 1970-01-01 00:00:00 UTC
  std::int64_t nanoseconds = 0;  // 0 to 999999999
};

// RFC 3339 in the local zone: 2021-10-25T09:31:16+02:00, 2021-10-25T07:31:16Z. Fails for a year
// outside 0 to 9999.
base::Result<std::string> rfc3339(Timestamp t);

// 2021-10-25 07:31:16 +0000 UTC; the numeric offset stands in for a missing zone abbreviation.
std::string timestampText(Timestamp t);

struct BuildMeta {
  std::string ApplicationName;
  std::string Version;
  Timestamp BuildTime;
  std::string GitURL;
  std::string GitHash;
};

// {"application_name":...,"version":...,"build_time":...,"git_url":...,"git_hash":...}; fails
// where the build time has no RFC 3339 form.
base::Result<std::string> buildMetaJson(const BuildMeta& meta);

}  // namespace types
