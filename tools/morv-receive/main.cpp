// morv-receive: the receiving end of the event stream. Connects a PULL socket to the service's
// data port, checks the framing of every series, shows progress and a summary per series, can
// write every event as one JSON line, each series to an HDF5 file and its preview images, and
// show the series under way in a browser.
//
//   morv-receive -host 127.0.0.1 -port 22001 -series 1 -output-dir /data -image-dir /data/preview
//   morv-receive -live-port 8080    # then open http://127.0.0.1:8080/

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "liveview/server.h"
#include "morv-receive/command_line.h"
#include "morv-receive/connection_report.h"
#include "morv-receive/program_version.h"
#include "morv-receive/progress.h"
#include "morv-receive/receiver.h"
#include "nexus/output_path.h"
#include "nexus/series_file.h"
#include "pictures/canvas.h"
#include "streamclient/stream_client.h"

namespace {

using receive::Settings;

std::atomic<int> interrupted = 0;  // the signal that asks to stop; lock-free, so safe in the handler
void onSignal(int signal) { interrupted = signal; }

// Names a fault on standard error; gives the exit status it makes.
int reportFault(const base::Error& error) {
  std::fprintf(stderr, "morv-receive: %s\n", error.text().c_str());
  return 1;
}

// The products' folders, made where they are missing, and the files' compression checked.
std::optional<base::Error> prepareProducts(const Settings& settings, receive::ProductOptions& options) {
  options.compression = settings.compression;
  options.programVersion = receive::programVersion;
  for (const auto& [dir, target] :
       {std::pair{&settings.outputDir, &options.outputRoot}, std::pair{&settings.imageDir, &options.imageDir}}) {
    if (dir->empty()) continue;
    auto root = nexus::prepareOutputRoot(*dir);
    if (!root) return root.error();
    *target = std::move(*root);
  }
  if (auto available = nexus::compressionAvailable(options.compression); options.outputRoot && !available) {
    return available.error();
  }
  // The pictures' font, at the start rather than at the first series' end.
  if (const auto& font = pictures::pinnedFont(); (options.imageDir || settings.livePort != 0) && !font) {
    return font.error();
  }
  return std::nullopt;
}

// Serves the live view from `feed`, and says where.
base::Result<std::unique_ptr<liveview::LiveServer>> startLiveView(const Settings& settings, liveview::LiveFeed& feed) {
  auto started = liveview::LiveServer::start(settings.liveHost, settings.livePort, feed, receive::programVersion);
  if (!started) return started;
  const bool v6 = settings.liveHost.find(':') != std::string::npos;
  std::fprintf(stderr, "morv-receive: live view on http://%s%s%s:%u/\n", v6 ? "[" : "", settings.liveHost.c_str(),
               v6 ? "]" : "", (*started)->port());
  return started;
}

// Reads the stream until the series asked for have come, a signal asks to stop, -events-out
// fails or the sender cannot be used (then true: a fault).
bool receiveUntilDone(const Settings& settings, receive::Receiver& receiver, bool progress) {
  streamclient::StreamClient client(settings.host, std::to_string(settings.port), receiver.assembler());
  std::fprintf(stderr, "morv-receive: receiving from %s\n", client.endpoint().c_str());
  auto lastProgress = streamclient::Clock::now();
  receive::ConnectionReport connection(client.endpoint(), lastProgress, stderr);
  while (interrupted == 0 && !receiver.outputFailed() &&
         (settings.seriesWanted <= 0 || receiver.seriesDone() < settings.seriesWanted)) {
    // Connecting again would meet the same sender, or the same name that does not resolve.
    if (auto polled = client.poll(std::chrono::milliseconds(100)); !polled && client.gaveUp()) return true;
    const auto now = streamclient::Clock::now();
    connection.update(client.handshaken(), client.lastSeen(), now);
    const auto& checker = receiver.assembler().checker();
    if (const auto& open = checker.current(); progress && open && now - lastProgress > std::chrono::milliseconds(200)) {
      const auto line = receive::progressLine(*open, checker.elapsed(now), receiver.lastMillisecond());
      std::printf("\r\033[K%s", line.c_str());
      std::fflush(stdout);
      lastProgress = now;
    }
  }
  return false;
}

int run(const Settings& settings) {
  receive::ProductOptions options;
  if (auto fault = prepareProducts(settings, options)) return reportFault(*fault);
  liveview::LiveFeed liveFeed;
  std::unique_ptr<liveview::LiveServer> liveServer;
  if (settings.livePort != 0) {
    auto started = startLiveView(settings, liveFeed);
    if (!started) return reportFault(started.error());
    liveServer = std::move(*started);
    options.live = &liveFeed;
  }
  receive::SeriesProducts products(std::move(options));
  std::optional<receive::EventsOut> events;
  if (!settings.eventsOut.empty()) {
    auto opened = receive::EventsOut::open(settings.eventsOut);
    if (!opened) return reportFault(opened.error());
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

  const bool progress = !settings.quiet && isatty(STDOUT_FILENO) == 1;
  receive::Receiver receiver(products, events ? &*events : nullptr, progress, liveServer ? &liveFeed : nullptr);
  bool faulty = receiveUntilDone(settings, receiver, progress);
  receiver.stop();
  faulty = receiver.faulty() || faulty;
  if (events && !receiver.outputFailed()) {
    if (auto closed = events->close(); !closed) {
      (void)reportFault(closed.error());
      faulty = true;
    }
  }
  if (faulty) return 1;
  return interrupted != 0 ? 128 + interrupted.load() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = receive::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!settings) return settings.error();
  return run(*settings);
}
