/*
 * Declares the flags, parses the words and checks the values before anything is started with them.
 * The checks run one after another and the first that fails ends the function, so a Settings is
 * returned only when all have passed. A value refused here gives its message, then the usage text,
 * and status 2.
 */
#include "morv-receive/command_line.h"

#include <iostream>

#include "cli/flag_set.h"

namespace receive {
namespace {

// Printed below the flags as part of the usage text. It describes the whole program's statuses, so
// it has to change along with them; the function below gives 2 for its own checks.
constexpr std::string_view kExitStatuses =
    "Exit status:\n"
    "  0    every series received was whole and well framed (complete, or stopped on request), and every\n"
    "       file and image asked for was written\n"
    "  1    a fault, named on standard error: a series the service failed, a framing or receive fault (a\n"
    "       message with one frame or more\n"
    "       than two, a batch or end outside a series, a batch number out of order, an event count that\n"
    "       differs from the events), an unreadable batch, a file, image or -events-out not written (a full\n"
    "       disk; -events-out failing, or its reader gone, also ends the run), or a connection\n"
    "       fault (a stream cut in a message, a handshake not done in 10 s); at once for a sender that\n"
    "       cannot be used (not ZMTP, a security mechanism other than NULL, not a PUSH socket) and for\n"
    "       a host that does not resolve; at the start for a -live-port that cannot be served. While\n"
    "       nobody listens, and after the sender went away, it connects again, saying so every 30 s\n"
    "  2    a usage error\n"
    "  130  Ctrl-C (SIGINT) with no fault before it (143 for SIGTERM); a series under way is closed as cut short\n";

}  // namespace

std::expected<Settings, int> parseCommandLine(const std::vector<std::string>& words) {
  cli::FlagSet flags("morv-receive");
  // These pointers hold the values given on the command line only once Parse has run, so nothing
  // may read them before that.
  const auto* host = flags.String("host", "127.0.0.1", "Host of the service's data port");
  const auto* port = flags.Int64("port", 22001, "Data port of the service (ZMQ PUSH)");
  const auto* seriesWanted = flags.Int64("series", 0, "Exit after this many series (0: run until Ctrl-C)");
  const auto* eventsOut = flags.String("events-out", "", "Write every event as one JSON line to this file");
  const auto* outputDir =
      flags.String("output-dir", "", "Write each series to an HDF5 file at its file name, taken below this folder");
  const auto* imageDir = flags.String("image-dir", "", "Write each series' hit and time images (PNG) into this folder");
  // The default is spelled from the constant, so the usage text follows it. It passes through
  // compressionNamed() below like a typed value: a default whose name that function didn't know
  // would make every run without the flag fail.
  const auto* compression = flags.String("compression", std::string(nexus::compressionName(nexus::kDefaultCompression)),
                                         "How the HDF5 files' chunks are compressed: bslz4, deflate or none");
  const auto* quiet = flags.Bool("quiet", false, "No progress line");
  const auto* livePort =
      flags.Int64("live-port", 0, "Serve a live view of the series under way on this port (0: none)");
  const auto* liveHost =
      flags.String("live-host", "127.0.0.1", "Address the live view is served on (empty: every local address)");
  // Set before Parse, which has to find it there when -h asks for the usage.
  flags.Usage = [&flags] {
    flags.output() << "Usage of morv-receive:\n";
    flags.PrintDefaults();
    flags.output() << kExitStatuses;
  };
  auto positional = flags.Parse(words);
  // The parser chooses the status, as -h ends with 0 and a bad flag doesn't.
  if (!positional) return std::unexpected(positional.error().status);
  if (!positional->empty()) {
    std::cerr << "morv-receive takes no arguments\n";
    return std::unexpected(2);
  }
  // The message comes first and the usage after it. The returned 2 converts to the function's
  // error, so a check can return this call directly.
  const auto usageError = [&flags](const std::string& message) {
    std::cerr << message << "\n";
    flags.Usage();
    return std::unexpected(2);
  };
  // Port 0 would be "any port" to a listener, which no sender could be found at.
  if (*port < 1 || *port > 65535) {
    // The flag is read as 64 bits and checked before any narrowing: 70000 is refused here, where a
    // cut to 16 bits would turn it into port 4464.
    return usageError("invalid value \"" + std::to_string(*port) + "\" for flag -port: must be between 1 and 65535");
  }
  if (host->empty()) return usageError("invalid value \"\" for flag -host: empty");
  // Unlike -port, 0 is allowed: it means no live view. An empty -live-host passes as well, since
  // it stands for every local address.
  if (*livePort < 0 || *livePort > 65535) {
    return usageError("invalid value \"" + std::to_string(*livePort) +
                      "\" for flag -live-port: must be between 0 and 65535");
  }
  const auto named = nexus::compressionNamed(*compression);
  if (!named) {
    return usageError("invalid value \"" + *compression + "\" for flag -compression: bslz4, deflate or none");
  }
  // The strings are copied, so the settings don't depend on `flags`, which ends with this
  // function. A field left out of this list would silently keep the default from the struct, and
  // its flag would have no effect.
  return Settings{.host = *host,
                  .port = *port,
                  .seriesWanted = *seriesWanted,
                  .eventsOut = *eventsOut,
                  .outputDir = *outputDir,
                  .imageDir = *imageDir,
                  .compression = *named,
                  .quiet = *quiet,
                  .livePort = *livePort,
                  .liveHost = *liveHost};
}

}  // namespace receive
