// A batch's data part, {"events":[...]}, for 1,000,000 events of the simulated detector's default
// layout (channel, time tag, x, y, t): the service's writer against a baseline built on
// nlohmann::json, and memcpy of the same number of bytes as the ceiling for moving them.
// Run: <build>/bin/bench_serialize

#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "streamer/batch.h"
#include "support/default_layout.h"

namespace {

constexpr std::size_t kEvents = 1'000'000;

const std::vector<types::Event>& events() {
  static const std::vector<types::Event> all = [] {
    const auto decode = decoder::New(bench::defaultLayout());
    std::mt19937_64 random(42);
    std::vector<types::Event> out;
    out.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      auto e = decode.Decode(random() >> 4);  // top bits clear: never a special word
      e.MillisecondCounter = static_cast<std::int64_t>(i / 10'000);
      out.push_back(e);
    }
    return out;
  }();
  return all;
}

std::size_t servicePartSize() {
  streamer::Batch batch;
  for (const auto& e : events()) batch.Add(e);
  return batch.Take(1).SerializeData()->size();
}

void report(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["bytes_per_event"] = static_cast<double>(bytes) / kEvents;
}

// The service's writer: each event written straight into the pooled batch buffer.
void BM_ServiceWriter(benchmark::State& state) {
  const auto& all = events();
  streamer::Batch batch;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& e : all) batch.Add(e);
    auto message = batch.Take(1);
    bytes = message.SerializeData()->size();
    benchmark::DoNotOptimize(bytes);
  }
  report(state, bytes);
}
BENCHMARK(BM_ServiceWriter)->Unit(benchmark::kMillisecond);

// What a typical C++ service would write: a DOM of the batch, then dump().
void BM_NlohmannBaseline(benchmark::State& state) {
  const auto& all = events();
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : all) {
      nlohmann::ordered_json event = nlohmann::ordered_json::object();
      for (std::size_t f = 0; f < types::kEventFieldCount; ++f) {
        if (auto v = e.get(static_cast<types::EventField>(f))) event[std::string(types::kEventFieldKeys[f])] = *v;
      }
      event["millisecond_counter"] = e.MillisecondCounter;
      list.push_back(std::move(event));
    }
    nlohmann::ordered_json part = nlohmann::ordered_json::object();
    part["events"] = std::move(list);
    const std::string text = part.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  report(state, bytes);
}
BENCHMARK(BM_NlohmannBaseline)->Unit(benchmark::kMillisecond);

// Moving the same bytes between buffers that are already touched.
void BM_Memcpy(benchmark::State& state) {
  const std::size_t bytes = servicePartSize();
  std::vector<char> from(bytes, 'x');
  std::vector<char> to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  report(state, bytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
