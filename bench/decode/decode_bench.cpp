// Decoding throughput on the simulated detector's default layout, and the simulator's own
// throughput through the device wrapper. Run: <build>/bin/bench_decode

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "sdk/error_codes.h"
#include "sdk/sctdc_codes.h"
#include "sdk/sdk.h"

namespace {

constexpr std::size_t kWords = 1'000'000;

// A simulated device from an ini file in a temporary folder.
sdk::SdkWrapper simulator(const std::string& settings) {
  std::string dir = (std::filesystem::temp_directory_path() / "bench-decode-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  const auto ini = dir + "/simulator.ini";
  std::ofstream(ini) << settings;
  auto device = sdk::SdkWrapper::Init(ini);
  std::filesystem::remove_all(dir);
  if (!device) {
    std::fprintf(stderr, "simulator: %s\n", device.error().text().c_str());
    std::abort();
  }
  return std::move(*device);
}

struct Input {
  decoder::FieldDecoder decoder;
  std::vector<std::uint64_t> words;
};

// The simulator's default layout and a million of its event words.
const Input& input() {
  static const Input in = [] {
    auto device = simulator("[simulator]\nevent_rate = max\n");
    auto format = device.GetFormat();
    if (!format) std::abort();
    Input i{decoder::New(*format), {}};
    i.words.reserve(kWords);
    if (!device.OpenPipe(10000) || !device.Start(std::chrono::hours(1))) std::abort();
    std::vector<std::uint64_t> read;
    while (i.words.size() < kWords) {
      if (auto st = device.Read(std::chrono::milliseconds(50), read); !st) std::abort();
      for (auto w : read) {
        if (!sctdc::isSpecialWord(w) && i.words.size() < kWords) i.words.push_back(w);
      }
    }
    if (!device.Stop() || !device.ClosePipe()) std::abort();
    return i;
  }();
  return in;
}

// Decode alone: each event is kept just long enough not to be optimised away.
void BM_Decode(benchmark::State& state) {
  const auto& in = input();
  const decoder::FieldDecoder d = in.decoder;
  for (auto _ : state) {
    for (auto w : in.words) {
      auto event = d.Decode(w);
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kWords));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// Decode into a batch as the acquisition loop does: every event lands in a growing list.
void BM_DecodeIntoBatch(benchmark::State& state) {
  const auto& in = input();
  const decoder::FieldDecoder d = in.decoder;
  std::vector<types::Event> batch;
  batch.reserve(kWords);
  for (auto _ : state) {
    batch.clear();
    std::int64_t millisecond = 0;
    for (auto w : in.words) {
      auto& e = batch.emplace_back(d.Decode(w));
      e.MillisecondCounter = millisecond;
    }
    benchmark::DoNotOptimize(batch.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kWords));
}
BENCHMARK(BM_DecodeIntoBatch)->Unit(benchmark::kMillisecond);

// Decode through the interface, as a holder of a Decoder& would.
void BM_DecodeVirtual(benchmark::State& state) {
  const auto& in = input();
  const decoder::FieldDecoder d = in.decoder;
  const decoder::Decoder* viaInterface = &d;
  benchmark::DoNotOptimize(viaInterface);  // the compiler may no longer know the concrete type
  for (auto _ : state) {
    for (auto w : in.words) {
      auto event = viaInterface->Decode(w);
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kWords));
}
BENCHMARK(BM_DecodeVirtual)->Unit(benchmark::kMillisecond);

// Words per second that the simulated device hands out at its maximum rate, through the
// wrapper's 1000-byte reads: the ceiling for anything measured on the simulator.
void BM_SimulatorRead(benchmark::State& state) {
  auto device = simulator("[simulator]\nevent_rate = max\n");
  if (!device.OpenPipe(10000) || !device.Start(std::chrono::hours(1))) std::abort();
  std::vector<std::uint64_t> words;
  std::int64_t total = 0;
  for (auto _ : state) {
    if (auto st = device.Read(std::chrono::milliseconds(50), words); !st) std::abort();
    total += static_cast<std::int64_t>(words.size());
  }
  if (!device.Stop() || !device.ClosePipe()) std::abort();
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_SimulatorRead);

}  // namespace

BENCHMARK_MAIN();
