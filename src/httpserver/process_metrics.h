#pragma once
// The process' own figures under the names Prometheus' client libraries give them (process_*),
// read from /proc/self at each scrape: CPU time, resident memory, descriptors open and allowed,
// and when the process started.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace httpserver {

struct ProcessFigures {
  double cpuSeconds = 0;  // user and system time
  double residentBytes = 0;
  double openDescriptors = 0;
  double maxDescriptors = 0;    // the soft limit on open descriptors
  double startTimeSeconds = 0;  // since the Unix epoch
};

// What /proc/[pid]/stat says of CPU time, resident pages and start time, with the system's clock
// ticks per second, page size and boot time (seconds since the epoch): fields 14 and 15 (utime,
// stime), 22 (starttime) and 24 (rss), counted after the command's closing parenthesis, since
// the command may hold spaces and parentheses of its own.
base::Result<ProcessFigures> parseProcessStat(std::string_view stat, double ticksPerSecond, double pageBytes,
                                              double bootTimeSeconds);

// The boot time ("btime") from the text of /proc/stat.
std::optional<double> parseBootTime(std::string_view procStat);

// This process' figures, from /proc/self; fails where /proc cannot be read.
base::Result<ProcessFigures> readProcessFigures();

}  // namespace httpserver
