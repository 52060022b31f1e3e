// morv-receive: the receiving end of the event stream. Connects a PULL socket to the service's
// data port, checks the framing of every series, shows progress and a summary per series, and
// can write every event as one JSON line to a file.
//
//   morv-receive -host 127.0.0.1 -port 22001 -series 1 -events-out events.jsonl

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

#include <fmt/format.h>

#include "base/huge_pages.h"
#include "cli/flag_set.h"
#include "morv-receive/series_checker.h"

namespace {

std::atomic<int> interrupted = 0;  // set by the signal handler; lock-free, so safe there
void onInterrupt(int) { interrupted = 1; }

// One received message of two frames, kept as zmq messages so large parts are not copied.
class Received {
 public:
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

  // False when nothing came in `timeoutMs`; throws nothing, reports errors on stderr.
  bool receive(void* socket, long timeoutMs, bool& failed) {
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    const int ready = zmq_poll(&item, 1, timeoutMs);
    if (ready <= 0) {
      failed = ready < 0 && zmq_errno() != EINTR;
      return false;
    }
    if (zmq_msg_recv(&meta_, socket, 0) < 0 || !zmq_msg_more(&meta_) || zmq_msg_recv(&data_, socket, 0) < 0) {
      std::fprintf(stderr, "morv-receive: cannot receive a two-frame message: %s\n", zmq_strerror(zmq_errno()));
      failed = true;
      return false;
    }
    while (zmq_msg_more(&data_)) {  // surplus frames are a framing fault; drop them
      std::fprintf(stderr, "morv-receive: message with more than two frames\n");
      if (zmq_msg_recv(&data_, socket, 0) < 0) break;
    }
    return true;
  }
  std::string_view meta() { return {static_cast<const char*>(zmq_msg_data(&meta_)), zmq_msg_size(&meta_)}; }
  std::string_view data() { return {static_cast<const char*>(zmq_msg_data(&data_)), zmq_msg_size(&data_)}; }

 private:
  zmq_msg_t meta_;
  zmq_msg_t data_;
};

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
  const auto* quiet = flags.Bool("quiet", false, "No progress line");
  const std::vector<std::string> words(argv + 1, argv + argc);
  auto positional = flags.Parse(words);
  if (!positional) return positional.error().status;
  if (!positional->empty()) {
    std::cerr << "morv-receive takes no arguments\n";
    return 2;
  }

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
  const std::string endpoint = fmt::format("tcp://{}:{}", *host, *port);
  if (zmq_connect(socket, endpoint.c_str()) != 0) {
    std::fprintf(stderr, "morv-receive: cannot connect to %s: %s\n", endpoint.c_str(), zmq_strerror(zmq_errno()));
    return 1;
  }
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  std::fprintf(stderr, "morv-receive: receiving from %s\n", endpoint.c_str());

  const bool progress = !*quiet && isatty(STDOUT_FILENO) == 1;
  receive::SeriesChecker checker;
  std::int64_t seriesDone = 0;
  std::size_t strayReported = 0;
  bool faulty = false;
  auto lastProgress = receive::Clock::now();
  Received message;
  while (interrupted == 0 && (*seriesWanted <= 0 || seriesDone < *seriesWanted)) {
    bool failed = false;
    if (!message.receive(socket, 100, failed)) {
      if (failed) break;
      continue;
    }
    const auto now = receive::Clock::now();
    auto done = checker.take(message.meta(), message.data(), now);
    if (eventsFile != nullptr && message.meta().find("\"events\"") != std::string_view::npos) {
      receive::forEachEvent(message.data(), [&](std::string_view event) {
        std::fwrite(event.data(), 1, event.size(), eventsFile);
        std::fputc('\n', eventsFile);
      });
    }
    for (; strayReported < checker.strayProblems().size(); ++strayReported) {
      std::fprintf(stderr, "morv-receive: %s\n", checker.strayProblems()[strayReported].c_str());
      faulty = true;
    }
    if (done) {
      if (progress) std::fputs("\r\033[K", stdout);
      for (const auto& p : done->problems) std::fprintf(stderr, "morv-receive: series %lld: %s\n", static_cast<long long>(done->seriesID), p.c_str());
      faulty = faulty || !done->problems.empty();
      std::puts(receive::summaryLine(*done).c_str());
      std::fflush(stdout);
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
  if (eventsFile != nullptr) std::fclose(eventsFile);
  int linger = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
  zmq_close(socket);
  zmq_ctx_term(context);
  return faulty ? 1 : 0;
}
