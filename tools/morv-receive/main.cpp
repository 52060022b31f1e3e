// morv-receive: the receiving end of the event stream. Connects a PULL socket to the service's
// data port, checks the framing of every series, shows progress and a summary per series, can
// write every event as one JSON line, each series to an HDF5 file and its preview images.
//
//   morv-receive -host 127.0.0.1 -port 22001 -series 1 -output-dir /data -image-dir /data/preview

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/huge_pages.h"
#include "cli/flag_set.h"
#include "morv-receive/output_path.h"
#include "morv-receive/series_checker.h"
#include "morv-receive/series_products.h"

namespace {

constexpr std::string_view kExitStatuses =
    "Exit status:\n"
    "  0    every series received was whole and well framed, and every file and image asked for was written\n"
    "  1    a fault, named on standard error: a framing or receive fault (a message with one frame or more\n"
    "       than two, a batch or end outside a series, a batch number out of order, an event count that\n"
    "       differs from the events), an unreadable batch, or a file or image not written\n"
    "  2    a usage error\n"
    "  130  Ctrl-C (SIGINT) with no fault before it (143 for SIGTERM); a series under way is closed as cut short\n";

std::atomic<int> interrupted = 0;  // the signal that asks to stop; lock-free, so safe in the handler
void onSignal(int signal) { interrupted = signal; }

// One received message of two frames, kept as zmq messages so large parts are not copied.
class Received {
 public:
  enum class Outcome { kMessage, kNothing, kOneFrame, kFailed };

  Received() {
    zmq_msg_init(&meta_);
    zmq_msg_init(&data_);
  }
  ~Received() {
    zmq_msg_close(&meta_);
    zmq_msg_close(&data_);
  }
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;

  // Waits up to `timeoutMs`. kFailed leaves the reason in error(); a message's surplus frames
  // are dropped and counted in surplusFrames().
  Outcome receive(void* socket, long timeoutMs) {
    surplus_ = 0;
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    const int ready = zmq_poll(&item, 1, timeoutMs);
    if (ready == 0 || (ready < 0 && zmq_errno() == EINTR)) return Outcome::kNothing;
    if (ready < 0) return failed("cannot wait for a message");
    if (zmq_msg_recv(&meta_, socket, 0) < 0) {
      return zmq_errno() == EINTR || zmq_errno() == EAGAIN ? Outcome::kNothing : failed("cannot receive a message");
    }
    if (!zmq_msg_more(&meta_)) return Outcome::kOneFrame;
    // The frames of one message arrive together, so the second one is there already.
    if (zmq_msg_recv(&data_, socket, 0) < 0) return failed("cannot receive the data frame of a message");
    while (zmq_msg_more(&data_)) {
      zmq_msg_t surplus;
      zmq_msg_init(&surplus);
      const int got = zmq_msg_recv(&surplus, socket, 0);
      const bool more = got >= 0 && zmq_msg_more(&surplus);
      zmq_msg_close(&surplus);
      if (got < 0) return failed("cannot receive a surplus frame of a message");
      ++surplus_;
      if (!more) break;
    }
    return Outcome::kMessage;
  }
  std::string_view meta() { return {static_cast<const char*>(zmq_msg_data(&meta_)), zmq_msg_size(&meta_)}; }
  std::string_view data() { return {static_cast<const char*>(zmq_msg_data(&data_)), zmq_msg_size(&data_)}; }
  int surplusFrames() const { return surplus_; }
  // Gives the frames' memory back as soon as the message is handled. The next batch is then
  // received into the same heap memory (libzmq allocates its frame once its size is known), which
  // has been written before, instead of into fresh pages, which cost more to fill than the
  // receiving itself on the machines this runs on.
  void release() {
    zmq_msg_close(&meta_);
    zmq_msg_close(&data_);
    zmq_msg_init(&meta_);
    zmq_msg_init(&data_);
  }
  const std::string& error() const { return error_; }

 private:
  Outcome failed(std::string_view what) {
    error_ = fmt::format("{}: {}", what, zmq_strerror(zmq_errno()));
    return Outcome::kFailed;
  }

  zmq_msg_t meta_;
  zmq_msg_t data_;
  int surplus_ = 0;
  std::string error_;
};

// Prints the product lines of a series; gives true when one of them is a fault.
bool report(const std::vector<receive::ProductLine>& lines) {
  bool fault = false;
  for (const auto& line : lines) {
    std::puts(line.text.c_str());
    if (line.fault) std::fprintf(stderr, "morv-receive: %s\n", line.text.c_str());
    fault = fault || line.fault;
  }
  std::fflush(stdout);
  return fault;
}

}  // namespace

int main(int argc, char** argv) {
  base::restartWithHugePages(argv);
  // Batches are taken from the heap rather than mapped one by one, and the heap is never trimmed,
  // so the pages of one batch are used again for the next.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);

  cli::FlagSet flags("morv-receive");
  const auto* host = flags.String("host", "127.0.0.1", "Host of the service's data port");
  const auto* port = flags.Int64("port", 22001, "Data port of the service (ZMQ PUSH)");
  const auto* seriesWanted = flags.Int64("series", 0, "Exit after this many series (0: run until Ctrl-C)");
  const auto* eventsOut = flags.String("events-out", "", "Write every event as one JSON line to this file");
  const auto* outputDir =
      flags.String("output-dir", "", "Write each series to an HDF5 file at its file name, taken below this folder");
  const auto* imageDir = flags.String("image-dir", "", "Write each series' hit and time images (PNG) into this folder");
  const auto* quiet = flags.Bool("quiet", false, "No progress line");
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

  receive::ProductOptions options;
  for (const auto& [dir, target] :
       {std::pair{outputDir, &options.outputRoot}, std::pair{imageDir, &options.imageDir}}) {
    if (dir->empty()) continue;
    auto root = receive::prepareOutputRoot(*dir);
    if (!root) {
      std::fprintf(stderr, "morv-receive: %s\n", root.error().text().c_str());
      return 1;
    }
    *target = *root;
  }
  receive::SeriesProducts products(options);

  std::FILE* eventsFile = nullptr;
  if (!eventsOut->empty()) {
    eventsFile = std::fopen(eventsOut->c_str(), "w");
    if (eventsFile == nullptr) {
      std::perror(eventsOut->c_str());
      return 1;
    }
  }

  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_PULL);
  // Writing files and images is slower than the stream can be: then one batch waits here (and
  // one more is taken in by libzmq's thread) and the service holds back, so memory stays bounded.
  // Each batch lands in memory libzmq allocates for it, and memory this process has not touched
  // before costs more to fill than the rest of receiving it: the fewer batches wait, the less of
  // it. Without products the receiver keeps libzmq's default queue, as deep as a stalled
  // receiver needs to take in what was sent.
  if (products.active()) {
    const int queued = 1;
    zmq_setsockopt(socket, ZMQ_RCVHWM, &queued, sizeof queued);
  }
  const std::string endpoint = fmt::format("tcp://{}:{}", *host, *port);
  if (zmq_connect(socket, endpoint.c_str()) != 0) {
    std::fprintf(stderr, "morv-receive: cannot connect to %s: %s\n", endpoint.c_str(), zmq_strerror(zmq_errno()));
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::fprintf(stderr, "morv-receive: receiving from %s\n", endpoint.c_str());

  const bool progress = !*quiet && isatty(STDOUT_FILENO) == 1;
  receive::SeriesChecker checker;
  std::int64_t seriesDone = 0;
  std::size_t strayReported = 0;
  bool faulty = false;
  auto lastProgress = receive::Clock::now();
  Received message;
  while (interrupted == 0 && (*seriesWanted <= 0 || seriesDone < *seriesWanted)) {
    const auto outcome = message.receive(socket, 100);
    if (outcome == Received::Outcome::kNothing) continue;
    if (outcome == Received::Outcome::kFailed) {
      std::fprintf(stderr, "morv-receive: receive fault: %s\n", message.error().c_str());
      faulty = true;
      break;
    }
    const auto now = receive::Clock::now();
    std::optional<receive::SeriesSummary> done;
    if (outcome == Received::Outcome::kOneFrame) {
      checker.fault(fmt::format("message with one frame ({} bytes): {:.80}", message.meta().size(), message.meta()));
    } else {
      if (message.surplusFrames() > 0) {
        checker.fault(fmt::format("message with {} frames: {:.80}", 2 + message.surplusFrames(), message.meta()));
      }
      done = checker.take(message.meta(), message.data(), now);
      switch (checker.lastKind()) {
        case receive::MessageKind::kStart:
          faulty = report(products.start(*checker.current())) || faulty;
          break;
        case receive::MessageKind::kBatch:
          if (checker.current() && products.open()) {
            if (auto fault = products.batch(message.data(), checker.lastCarried().value_or(-1))) {
              checker.fault(*fault);
            }
          }
          if (eventsFile != nullptr) {
            receive::forEachEvent(message.data(), [&](std::string_view event) {
              std::fwrite(event.data(), 1, event.size(), eventsFile);
              std::fputc('\n', eventsFile);
            });
          }
          break;
        default:
          break;
      }
    }
    message.release();
    for (; strayReported < checker.strayProblems().size(); ++strayReported) {
      std::fprintf(stderr, "morv-receive: %s\n", checker.strayProblems()[strayReported].c_str());
      faulty = true;
    }
    if (done) {
      if (progress) std::fputs("\r\033[K", stdout);
      for (const auto& p : done->problems)
        std::fprintf(stderr, "morv-receive: series %lld: %s\n", static_cast<long long>(done->seriesID), p.c_str());
      faulty = faulty || !done->problems.empty();
      std::puts(receive::summaryLine(*done).c_str());
      faulty = report(products.end(done->problems.empty())) || faulty;
      ++seriesDone;
    } else if (progress && checker.current() && now - lastProgress > std::chrono::milliseconds(200)) {
      const auto& s = *checker.current();
      std::printf("\r\033[Kseries %lld: %lld batches, %lld events, %.0f events/s", static_cast<long long>(s.seriesID),
                  static_cast<long long>(s.batches), static_cast<long long>(s.events),
                  static_cast<double>(s.events) / std::max(checker.elapsed(now), 1e-9));
      std::fflush(stdout);
      lastProgress = now;
    }
  }
  if (const auto& open = checker.current()) {
    if (progress) std::fputs("\r\033[K", stdout);
    for (const auto& p : open->problems)
      std::fprintf(stderr, "morv-receive: series %lld: %s\n", static_cast<long long>(open->seriesID), p.c_str());
    faulty = faulty || !open->problems.empty();
    std::printf("series %lld cut short: batches=%lld events=%lld\n", static_cast<long long>(open->seriesID),
                static_cast<long long>(open->batches), static_cast<long long>(open->events));
    faulty = report(products.end(false)) || faulty;
  }
  if (eventsFile != nullptr) std::fclose(eventsFile);
  int linger = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
  zmq_close(socket);
  zmq_ctx_term(context);
  if (faulty) return 1;
  return interrupted != 0 ? 128 + interrupted.load() : 0;
}
