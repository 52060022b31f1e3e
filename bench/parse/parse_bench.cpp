// Reading a batch's data part, {"events":[...]}, of 1,000,000 events in the service's own form
// (the simulator's default layout: channel, time tag, x, y, t) into columns, as the receivers do:
// by the caller alone, and with helper threads reading the chunks side by side.
// Run: <build>/bin/bench_parse

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "streamclient/batch_parser.h"
#include "support/sample_events.h"
#include "types/event.h"

namespace {

constexpr std::size_t kEvents = 1'000'000;

// The benchmarks' sample events, written by the service's own writer.
const std::string& dataPart() {
  static const std::string data = [] {
    std::string out = R"({"events":[)";
    out.reserve(kEvents * 96);
    bool first = true;
    for (const auto& e : bench::sampleEvents(kEvents)) {
      if (!first) out.push_back(',');
      first = false;
      types::appendEventJson(out, e);
    }
    out += "]}";
    return out;
  }();
  return data;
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
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
  state.counters["time_per_event"] = benchmark::Counter(
      static_cast<double>(kEvents), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_event"] = static_cast<double>(data.size()) / kEvents;
}
BENCHMARK(BM_Parse)->ArgName("helpers")->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
