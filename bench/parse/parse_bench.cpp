// Reading a batch's data part, {"events":[...]}, of 1,000,000 events in the service's own form
// into columns, as the receivers do.
//
// BM_Parse: the benchmarks' sample events (channel, time tag, x, y, t) given to the parser whole,
// by the caller alone and with helper threads reading the chunks side by side.
//
// BM_ParseForFiles: what morv-receive does with a batch while it writes files. The events are the
// simulator's default layout; the data part arrives in pieces of the connection's read buffer
// (1 MiB, filled full at full speed), each copied into that one buffer as a read does and cut
// where an event ends (EventAligner), as the stream client hands them on. The parser is made as
// SeriesProducts makes it: slices of 65,536 events and `helpers` threads beside the caller (0 is
// what morv-receive runs held to two CPUs, 3 what it runs on eight or more, and ran everywhere
// before its helpers were sized to its CPUs). Every full slice is swapped for an empty one from
// a pool of four and posted to a writer thread, which copies its columns into the chunk it
// gathers, as a series file does, and gives it back.
// `parse_cpu_per_event` is the parse alone: the CPU time of the process less the writer thread's
// and the copies into the read buffer, per event; `time_per_event` is the wall time of it all.
// Run: <build>/bin/bench_parse

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/executor.h"
#include "morv-receive/series_products.h"
#include "morv-receive/slice_pool.h"
#include "nexus/series_file.h"
#include "streamclient/batch_parser.h"
#include "streamclient/event_parts.h"
#include "streamclient/pull_connection.h"
#include "support/sample_events.h"
#include "types/event.h"

namespace {

constexpr std::size_t kEvents = 1'000'000;

// A data part of `events`, written by the service's own writer.
std::string dataPartOf(const std::vector<types::Event>& events) {
  std::string out = R"({"events":[)";
  out.reserve(events.size() * 96);
  bool first = true;
  for (const auto& e : events) {
    if (!first) out.push_back(',');
    first = false;
    types::appendEventJson(out, e);
  }
  out += "]}";
  return out;
}

const std::string& dataPart() {
  static const std::string data = dataPartOf(bench::sampleEvents(kEvents));
  return data;
}

const std::string& simulatorDataPart() {
  static const std::string data = dataPartOf(bench::simulatorEvents(kEvents));
  return data;
}

void perEvent(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["time_per_event"] = benchmark::Counter(
      static_cast<double>(kEvents), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_event"] = static_cast<double>(bytes) / kEvents;
}

// The series' keys are learnt from its first batch; every later batch is read as timed here.
void BM_Parse(benchmark::State& state) {
  const auto& data = dataPart();
  streamclient::BatchParser parser(std::size_t{1} << 16, static_cast<std::size_t>(state.range(0)));
  std::size_t rows = 0;
  const streamclient::BatchParser::Sink sink = [&rows](types::Columns& c) { rows += c.size; };
  parser.startSeries();
  if (!parser.parse(data, sink)) std::abort();
  for (auto _ : state) {
    rows = 0;
    const auto n = parser.parse(data, sink);
    if (!n || *n != static_cast<std::int64_t>(kEvents) || rows != kEvents) {
      std::fprintf(stderr, "parse: %s\n", n ? "events lost" : n.error().text().c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(rows);
  }
  perEvent(state, data.size());
}
BENCHMARK(BM_Parse)->ArgName("helpers")->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t cpuNanoseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The writer thread's first step with every slice: its columns copied into the chunk gathered
// (nexus::SeriesFile::append), which is written out, and begun afresh, once full.
class Gatherer {
 public:
  void take(const types::Columns& slice) {
    for (std::size_t from = 0; from < slice.size;) {
      const std::size_t n = std::min(slice.size - from, chunk_.capacity() - chunk_.size);
      for (int f = 0; f < types::kFieldCount; ++f) {
        if (!types::has(slice.fields, static_cast<types::Field>(f))) continue;
        const auto i = static_cast<std::size_t>(f);
        std::memcpy(chunk_.values[i].data() + chunk_.size, slice.values[i].data() + from, n * sizeof(std::uint64_t));
      }
      chunk_.size = (chunk_.size + n) % chunk_.capacity();
      from += n;
      rows_ += n;
    }
  }
  std::size_t rows() const { return rows_; }

 private:
  types::Columns chunk_{nexus::SeriesFile::kMaxChunkRows};
  std::size_t rows_ = 0;
};

void BM_ParseForFiles(benchmark::State& state) {
  const auto& data = simulatorDataPart();
  const std::size_t pieceBytes = streamclient::PullConnection::Options{}.bufferBytes;
  streamclient::BatchParser parser(receive::kSliceEvents, static_cast<std::size_t>(state.range(0)));
  receive::SlicePool slices(receive::kSlices, receive::kSliceEvents);
  Gatherer gatherer;
  std::int64_t writerCpu = 0;  // the writer thread's, as its last job read it
  base::Executor writer({.capacity = 2 * receive::kSlices, .threadName = "bench-writer"});
  const streamclient::BatchParser::Sink sink = [&](types::Columns& slice) {
    types::Columns full = slices.take();
    std::swap(full, slice);
    writer.post([&, full = std::move(full)]() mutable {
      gatherer.take(full);
      slices.give(std::move(full));
    });
  };
  // One batch as the stream client hands it on; gives the CPU time its reads took apart.
  std::string buffer(pieceBytes, '\0');
  std::int64_t readCpu = 0;
  const auto readBatch = [&] {
    streamclient::EventAligner aligner;
    parser.begin();
    for (std::size_t at = 0; at < data.size(); at += pieceBytes) {
      const std::size_t n = std::min(pieceBytes, data.size() - at);
      const auto before = cpuNanoseconds(CLOCK_THREAD_CPUTIME_ID);
      std::memcpy(buffer.data(), data.data() + at, n);
      readCpu += cpuNanoseconds(CLOCK_THREAD_CPUTIME_ID) - before;
      aligner.add(std::string_view(buffer).substr(0, n), at + n == data.size(),
                  [&](std::string_view part) { parser.feed(part, sink); });
    }
    return parser.finish(sink);
  };
  const auto writerCpuNow = [&] {
    writer.post([&] { writerCpu = cpuNanoseconds(CLOCK_THREAD_CPUTIME_ID); });
    writer.drain();
    return writerCpu;
  };
  parser.startSeries();
  if (!readBatch()) std::abort();
  writer.drain();
  std::int64_t parseCpu = 0;
  for (auto _ : state) {
    const std::size_t rowsBefore = gatherer.rows();
    const auto processBefore = cpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto writerBefore = writerCpuNow();
    readCpu = 0;
    const auto n = readBatch();
    const auto writerAfter = writerCpuNow();
    parseCpu += cpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore - (writerAfter - writerBefore) - readCpu;
    if (!n || *n != static_cast<std::int64_t>(kEvents) || gatherer.rows() - rowsBefore != kEvents) {
      std::fprintf(stderr, "parse: %s\n", n ? "events lost" : n.error().text().c_str());
      std::abort();
    }
  }
  perEvent(state, data.size());
  state.counters["parse_cpu_per_event"] = static_cast<double>(parseCpu) /
                                          static_cast<double>(state.iterations() * static_cast<std::int64_t>(kEvents)) *
                                          1e-9;
}
BENCHMARK(BM_ParseForFiles)->ArgName("helpers")->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
