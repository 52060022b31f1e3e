#pragma once
// The simulated detector's settings, read from the [simulator] section of the detector's ini
// file. Everything has a default, so an ini file without that section runs a sensible device.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "ini.h"
#include "sdk/sctdc_api.h"

namespace sim {

inline constexpr const char* kSection = "simulator";

// The library calls whose N-th call can be made to fail, or every call made slow.
enum class Call : std::uint8_t { Status, Format, PipeOpen, PipeClose, Start, Read, Interrupt, BinSize };
inline constexpr std::size_t kCallCount = 8;
inline constexpr std::array<const char*, kCallCount> kCallNames = {"status", "format", "pipe_open", "pipe_close",
                                                                   "start",  "read",   "interrupt", "bin_size"};

struct Fault {
  std::int64_t code = 0;     // 0: no fault; otherwise the negative status to return
  std::uint64_t atCall = 1;  // the first failing call, counted from 1 since initialisation
  std::uint64_t count = 1;   // failing calls in a row; 0: every call from atCall on
  bool hits(std::uint64_t call) const { return code != 0 && call >= atCall && (count == 0 || call - atCall < count); }
};

enum class Distribution : std::uint8_t { Uniform, Spot };

// What a full pipe does with the words the detector goes on making.
enum class FullPipe : std::uint8_t {
  Hold,  // the measurement waits: its clock stands still until a read makes room
  Drop,  // the words that do not fit are lost
};

// 16 Mi words (128 MiB): a second and a half at 10 million events per second.
inline constexpr std::uint64_t kDefaultPipeCapacityWords = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxPipeCapacityWords = std::uint64_t{1} << 40;

struct Config {
  sc_tdc_format format = defaultFormat();
  std::uint64_t seed = 1;
  bool maxRate = false;                    // fill every read, whatever the time
  std::uint64_t eventsPerSecond = 10'000;  // of measurement time
  Distribution distribution = Distribution::Uniform;
  double spotX = -1, spotY = -1, spotSigma = -1;  // negative: derived from the x field
  bool millisecondMarkers = true;
  std::uint64_t statisticsDividerIntervalMs = 0;   // 0: never
  std::uint64_t measurementDividerIntervalMs = 0;  // 0: never
  double binSizeNs = 0.08;
  std::string reportFile;  // empty: no report
  std::uint64_t pipeCapacityWords = kDefaultPipeCapacityWords;
  FullPipe fullPipe = FullPipe::Hold;
  // Recorded words handed out instead of generated ones; null: the words are generated.
  std::string replayFile;
  std::shared_ptr<const std::vector<std::uint64_t>> replayWords;
  std::int64_t initError = 0;
  std::array<Fault, kCallCount> faults{};
  std::array<std::uint64_t, kCallCount> delaysMs{};  // each call of the kind takes this long first

  // x 14 bits, y 14 bits, t 24 bits, time tag 8 bits, channel 4 bits: 64 bits in all.
  static sc_tdc_format defaultFormat();
};

inline constexpr std::uint64_t kMaxEventsPerSecond = 1'000'000'000;

// Reads the settings from the entries of an ini file; entries of other sections are ignored.
std::expected<Config, IniProblem> configFromIni(const std::vector<IniEntry>& entries);

}  // namespace sim
