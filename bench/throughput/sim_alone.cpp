// The simulated detector alone: one measurement read through the service's device wrapper the
// way the acquisition loop reads it (status, then a read of the same buffer, the same pause after
// a read that brought few words), the words counted and dropped. The simulator makes its words
// inside the read, on the reader's thread, so the CPU time spent inside the status and read calls
// is what the simulator costs the service's read loop; the service's own CPU time per event is
// what is left. The pauses and the loop around the calls are the reader's, not the simulator's,
// and are reported apart (process_cpu_s_per_million counts everything).
//
//   bench_sim_alone <events per second | max> <seconds>
//
// prints one line, for example
//   sim_alone: rate=1000000 seconds=10.000 events=10000000 reads=6512 cpu_s_per_million=0.0061
//   process_cpu_s_per_million=0.0252

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/sdk.h"
#include "streamer/acquisition.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time of the calling thread, to the nanosecond.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int giveUp(const std::string& what, const base::Error& error) {
  std::fprintf(stderr, "bench_sim_alone: %s: %s\n", what.c_str(), error.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_sim_alone <events per second | max> <seconds>\n");
    return 2;
  }
  const std::string rate = argv[1];
  const double seconds = std::atof(argv[2]);
  if (seconds <= 0) {
    std::fprintf(stderr, "bench_sim_alone: seconds must be more than 0\n");
    return 2;
  }

  char ini[] = "/tmp/bench_sim_alone_XXXXXX";
  const int fd = mkstemp(ini);
  if (fd < 0) {
    std::perror("bench_sim_alone: temporary ini file");
    return 1;
  }
  close(fd);
  std::ofstream(ini) << "[simulator]\nevent_rate = " << rate << "\n";
  auto device = sdk::SdkWrapper::Init(ini);
  unlink(ini);
  if (!device) return giveUp("cannot initialise the simulator", device.error());

  if (auto opened = device->OpenPipe(10000); !opened) return giveUp("cannot open the pipe", opened.error());
  const auto exposure = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  const double cpuBefore = cpuSeconds();
  const auto began = std::chrono::steady_clock::now();
  if (auto started = device->Start(exposure); !started) return giveUp("cannot start", started.error());

  std::vector<std::uint64_t> words;
  words.reserve(sdk::SdkWrapper::kReadWords);
  std::uint64_t events = 0, reads = 0;
  double inCalls = 0;
  for (;;) {
    const double callsBegan = threadCpuSeconds();
    auto status = device->GetStatus();
    if (!status) return giveUp("cannot get the status", status.error());
    const bool idle = *status == sdk::DeviceStatus::Idle;
    auto read = device->Read(std::chrono::milliseconds(50), words);
    inCalls += threadCpuSeconds() - callsBegan;
    if (!read) {
      if (!sdk::isReadTimeout(read.error())) return giveUp("cannot read", read.error());
      if (idle) break;
      continue;
    }
    ++reads;
    if (idle && words.empty()) break;
    events += static_cast<std::uint64_t>(streamer::countEvents(words));
    if (!idle && streamer::readBroughtFew(words)) std::this_thread::sleep_for(streamer::kReadPause);
  }
  const double cpu = cpuSeconds() - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  (void)device->ClosePipe();
  (void)device->Stop();

  const double millions = static_cast<double>(events) / 1e6;
  std::printf(
      "sim_alone: rate=%s seconds=%.3f events=%llu reads=%llu cpu_s_per_million=%.4f "
      "process_cpu_s_per_million=%.4f\n",
      rate.c_str(), wall, static_cast<unsigned long long>(events), static_cast<unsigned long long>(reads),
      events > 0 ? inCalls / millions : 0.0, events > 0 ? cpu / millions : 0.0);
  return 0;
}
