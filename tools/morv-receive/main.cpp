// morv-receive: the receiving end of the event stream. Connects a PULL socket to the service's
// data port, checks the framing of every series, shows progress and a summary per series, can
// write every event as one JSON line, each series to an HDF5 file and its preview images, and
// show the series under way in a browser.
//
//   morv-receive -host 127.0.0.1 -port 22001 -series 1 -output-dir /data -image-dir /data/preview
//   morv-receive -live-port 8080    # then open http://127.0.0.1:8080/

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/flag_set.h"
#include "liveview/server.h"
#include "morv-receive/program_version.h"
#include "morv-receive/receiver.h"
#include "nexus/output_path.h"
#include "nexus/series_file.h"
#include "streamclient/stream_client.h"

namespace {

constexpr std::string_view kExitStatuses =
    "Exit status:\n"
    "  0    every series received was whole and well framed, and every file and image asked for was written\n"
    "  1    a fault, named on standard error: a framing or receive fault (a message with one frame or more\n"
    "       than two, a batch or end outside a series, a batch number out of order, an event count that\n"
    "       differs from the events), an unreadable batch, a file, image or -events-out not written (a full\n"
    "       disk; -events-out failing, or its reader gone, also ends the run), or a connection\n"
    "       fault (a stream cut in a message, a handshake not done in 10 s); at once for a sender that\n"
    "       cannot be used (not ZMTP, a security mechanism other than NULL, not a PUSH socket) and for\n"
    "       a host that does not resolve; at the start for a -live-port that cannot be served. While\n"
    "       nobody listens, and after the sender went away, it connects again quietly\n"
    "  2    a usage error\n"
    "  130  Ctrl-C (SIGINT) with no fault before it (143 for SIGTERM); a series under way is closed as cut short\n";

std::atomic<int> interrupted = 0;  // the signal that asks to stop; lock-free, so safe in the handler
void onSignal(int signal) { interrupted = signal; }

}  // namespace

int main(int argc, char** argv) {
  cli::FlagSet flags("morv-receive");
  const auto* host = flags.String("host", "127.0.0.1", "Host of the service's data port");
  const auto* port = flags.Int64("port", 22001, "Data port of the service (ZMQ PUSH)");
  const auto* seriesWanted = flags.Int64("series", 0, "Exit after this many series (0: run until Ctrl-C)");
  const auto* eventsOut = flags.String("events-out", "", "Write every event as one JSON line to this file");
  const auto* outputDir =
      flags.String("output-dir", "", "Write each series to an HDF5 file at its file name, taken below this folder");
  const auto* imageDir = flags.String("image-dir", "", "Write each series' hit and time images (PNG) into this folder");
  const auto* compression = flags.String("compression", std::string(nexus::compressionName(nexus::kDefaultCompression)),
                                         "How the HDF5 files' chunks are compressed: bslz4, deflate or none");
  const auto* quiet = flags.Bool("quiet", false, "No progress line");
  const auto* livePort =
      flags.Int64("live-port", 0, "Serve a live view of the series under way on this port (0: none)");
  const auto* liveHost =
      flags.String("live-host", "127.0.0.1", "Address the live view is served on (empty: every local address)");
  flags.Usage = [&flags] {
    flags.output() << "Usage of morv-receive:\n";
    flags.PrintDefaults();
    flags.output() << kExitStatuses;
  };
  const std::vector<std::string> words(argv + 1, argv + argc);
  auto positional = flags.Parse(words);
  if (!positional) return positional.error().status;
  if (!positional->empty()) {
    std::cerr << "morv-receive takes no arguments\n";
    return 2;
  }
  // Port 0 would be "any port" to a listener, which no sender could be found at.
  if (*port < 1 || *port > 65535) {
    std::cerr << "invalid value \"" << *port << "\" for flag -port: must be between 1 and 65535\n";
    flags.Usage();
    return 2;
  }
  if (host->empty()) {
    std::cerr << "invalid value \"\" for flag -host: empty\n";
    flags.Usage();
    return 2;
  }
  if (*livePort < 0 || *livePort > 65535) {
    std::cerr << "invalid value \"" << *livePort << "\" for flag -live-port: must be between 0 and 65535\n";
    flags.Usage();
    return 2;
  }

  receive::ProductOptions options;
  if (auto c = nexus::compressionNamed(*compression)) {
    options.compression = *c;
  } else {
    std::cerr << "invalid value \"" << *compression << "\" for flag -compression: bslz4, deflate or none\n";
    flags.Usage();
    return 2;
  }
  options.programVersion = receive::programVersion;
  for (const auto& [dir, target] :
       {std::pair{outputDir, &options.outputRoot}, std::pair{imageDir, &options.imageDir}}) {
    if (dir->empty()) continue;
    auto root = nexus::prepareOutputRoot(*dir);
    if (!root) {
      std::fprintf(stderr, "morv-receive: %s\n", root.error().text().c_str());
      return 1;
    }
    *target = *root;
  }
  if (auto available = nexus::compressionAvailable(options.compression); options.outputRoot && !available) {
    std::fprintf(stderr, "morv-receive: %s\n", available.error().text().c_str());
    return 1;
  }
  liveview::LiveFeed liveFeed;
  std::unique_ptr<liveview::LiveServer> liveServer;
  if (*livePort != 0) {
    auto started = liveview::LiveServer::start(*liveHost, *livePort, liveFeed);
    if (!started) {
      std::fprintf(stderr, "morv-receive: %s\n", started.error().text().c_str());
      return 1;
    }
    liveServer = std::move(*started);
    options.live = &liveFeed;
    const bool v6 = liveHost->find(':') != std::string::npos;
    std::fprintf(stderr, "morv-receive: live view on http://%s%s%s:%u/\n", v6 ? "[" : "", liveHost->c_str(),
                 v6 ? "]" : "", liveServer->port());
  }
  receive::SeriesProducts products(options);

  std::optional<receive::EventsOut> events;
  if (!eventsOut->empty()) {
    auto opened = receive::EventsOut::open(*eventsOut);
    if (!opened) {
      std::fprintf(stderr, "morv-receive: %s\n", opened.error().text().c_str());
      return 1;
    }
    events.emplace(std::move(*opened));
  }
  // A reader of an output that goes away (-events-out /dev/stdout | head) is a failed write,
  // which ends the run with its own message and the files closed, not a signal that kills it.
  std::signal(SIGPIPE, SIG_IGN);

  // The stream is read straight from the connection: a batch passes through one buffer as it
  // arrives. Writing files and images is slower than the stream can be; the writer's bounded
  // queue then holds this thread back, the connection's window fills, and the service holds back.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  const bool progress = !*quiet && isatty(STDOUT_FILENO) == 1;
  receive::Receiver receiver(products, events ? &*events : nullptr, progress, liveServer ? &liveFeed : nullptr);
  streamclient::StreamClient client(*host, std::to_string(*port), receiver.assembler());
  std::fprintf(stderr, "morv-receive: receiving from %s\n", client.endpoint().c_str());
  auto lastProgress = streamclient::Clock::now();
  bool faulty = false;
  while (interrupted == 0 && !receiver.outputFailed() &&
         (*seriesWanted <= 0 || receiver.seriesDone() < *seriesWanted)) {
    // Connecting again would meet the same sender, or the same name that does not resolve.
    if (auto polled = client.poll(std::chrono::milliseconds(100)); !polled && client.gaveUp()) {
      faulty = true;
      break;
    }
    const auto now = streamclient::Clock::now();
    const auto& checker = receiver.assembler().checker();
    if (const auto& open = checker.current(); progress && open && now - lastProgress > std::chrono::milliseconds(200)) {
      const auto& s = *open;
      std::printf("\r\033[Kseries %lld: %lld batches, %lld events, %.0f events/s", static_cast<long long>(s.seriesID),
                  static_cast<long long>(s.batches), static_cast<long long>(s.events),
                  static_cast<double>(s.events) / std::max(checker.elapsed(now), 1e-9));
      std::fflush(stdout);
      lastProgress = now;
    }
  }
  receiver.stop();
  faulty = receiver.faulty() || faulty;
  if (events && !receiver.outputFailed()) {
    if (auto closed = events->close(); !closed) {
      std::fprintf(stderr, "morv-receive: %s\n", closed.error().text().c_str());
      faulty = true;
    }
  }
  if (faulty) return 1;
  return interrupted != 0 ? 128 + interrupted.load() : 0;
}
