#pragma once
// morv-receive's command line: its flags, their checks and its usage text with the exit statuses.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "nexus/compression.h"

namespace receive {

struct Settings {
  std::string host;
  std::int64_t port = 0;
  std::int64_t seriesWanted = 0;  // 0: until Ctrl-C
  std::string eventsOut;          // empty: none, as for the folders
  std::string outputDir;
  std::string imageDir;
  nexus::Compression compression = nexus::kDefaultCompression;
  bool quiet = false;
  std::int64_t livePort = 0;  // 0: no live view
  std::string liveHost;
};

// The settings, or the status the process must end with once the usage or the fault was written
// (0 after -h, 2 for a usage error).
std::expected<Settings, int> parseCommandLine(const std::vector<std::string>& words);

}  // namespace receive
