/*
 * Turns the entries of one ini section into a Config. A table maps each key to a setter that
 * parses the text, checks its range and stores the result, so a new key needs only a new table
 * entry. Entries are applied in order to a default Config, a repeated key overwriting the earlier
 * value, and the first unknown key or bad value ends the work with its line and reason.
 */
#include "config.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "base/errno_text.h"

namespace sim {
namespace {

// The whole text must be digits: from_chars skips no leading blanks and takes no sign for an
// unsigned type, and p != end refuses a tail, as in "12ms". A number past 64 bits fails through
// ec, so it reads as "not a non-negative integer" rather than as larger than max.
std::expected<std::uint64_t, std::string> unsignedValue(const std::string& v, std::uint64_t max) {
  std::uint64_t out = 0;
  const auto* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, out);
  if (v.empty() || ec != std::errc() || p != end) return std::unexpected("not a non-negative integer");
  if (out > max) return std::unexpected("larger than " + std::to_string(max));
  return out;
}

// Parsed in 64 bits so that a value just outside the 32-bit range is still read and then refused
// by the range check: -1 and -2147483648 pass, 0 and -2147483649 do not.
std::expected<std::int64_t, std::string> errorCodeValue(const std::string& v) {
  std::int64_t out = 0;
  const auto* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, out);
  if (v.empty() || ec != std::errc() || p != end) return std::unexpected("not an integer");
  if (out >= 0 || out < INT32_MIN) return std::unexpected("not a negative 32-bit error code");
  return out;
}

// Exponents are taken, so "1e3" gives 1000. The isfinite check is needed because from_chars also
// reads "inf" and "nan" as numbers, and a NaN would slip through the sign checks of the callers,
// which compare with < and <=.
std::expected<double, std::string> numberValue(const std::string& v) {
  double out = 0;
  const auto* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, out);
  if (v.empty() || ec != std::errc() || p != end || !std::isfinite(out)) return std::unexpected("not a number");
  return out;
}

// Exact, lower-case spellings only: "True" is refused.
std::expected<bool, std::string> boolValue(const std::string& v) {
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0") return false;
  return std::unexpected("not true or false");
}

// The recorded words of a replay file: raw 64-bit words, least significant byte first.
std::expected<std::shared_ptr<const std::vector<std::uint64_t>>, std::string> replayWords(const std::string& path) {
  // The deleter runs only for a non-null pointer, so a failed open closes nothing, and every
  // return below closes the file.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected("cannot open: " + base::errnoText(errno));
  std::string bytes;
  char chunk[1 << 16];
  while (const auto n = std::fread(chunk, 1, sizeof chunk, file.get())) bytes.append(chunk, n);
  // fread gives 0 both at the end of the file and on an error; only ferror tells them apart.
  // Without this check a read that broke off at a multiple of 8 bytes would pass for a shorter
  // recording.
  if (std::ferror(file.get()) != 0) return std::unexpected("cannot read: " + base::errnoText(errno));
  if (bytes.empty()) return std::unexpected("holds no words");
  if (bytes.size() % 8 != 0) {
    return std::unexpected(std::to_string(bytes.size()) + " bytes, not a whole number of 8-byte words");
  }
  // The size was checked above, so the division is exact: 24 bytes make 3 words, while 20 bytes
  // have already been refused. Copying with memcpy avoids reading the string's bytes through a
  // pointer to a wider type.
  auto words = std::make_shared<std::vector<std::uint64_t>>(bytes.size() / 8);
  std::memcpy(words->data(), bytes.data(), bytes.size());
  // The copy leaves the words in file order, which is already right on a little-endian machine.
  if constexpr (std::endian::native == std::endian::big) {
    for (auto& w : *words) w = std::byteswap(w);
  }
  return words;
}

using Setter = std::function<std::expected<void, std::string>(Config&, const std::string&)>;

// Joins a parser and a store into one Setter; on a parse error the store is not run and the Config
// stays as it was. The cast to T checks nothing, so the parser must keep its result within T, as
// formatByte does with 255 for a byte.
template <class T, class Parse, class Store>
Setter setter(Parse parse, Store store) {
  return [parse, store](Config& c, const std::string& v) -> std::expected<void, std::string> {
    auto parsed = parse(v);
    if (!parsed) return std::unexpected(parsed.error());
    store(c, static_cast<T>(*parsed));
    return {};
  };
}

// The member pointer picks which byte of the format to write, so one function serves all the
// format keys.
Setter formatByte(std::uint8_t sc_tdc_format::* field) {
  return setter<std::uint8_t>([](const std::string& v) { return unsignedValue(v, 255); },
                              [field](Config& c, std::uint8_t b) { c.format.*field = b; });
}

Setter interval(std::uint64_t Config::* field) {
  return setter<std::uint64_t>([](const std::string& v) { return unsignedValue(v, UINT32_MAX); },
                               [field](Config& c, std::uint64_t n) { c.*field = n; });
}

// Zero is allowed here; a key that must be above zero needs its own check, as spot_sigma has.
Setter nonNegative(double Config::* field) {
  return [field](Config& c, const std::string& v) -> std::expected<void, std::string> {
    auto n = numberValue(v);
    if (!n) return std::unexpected(n.error());
    if (*n < 0) return std::unexpected("negative");
    c.*field = *n;
    return {};
  };
}

// The setters hold no Config of their own, only member pointers and indexes, and are handed the
// one to change at each call. That is why one table can serve every configuration read.
std::map<std::string, Setter> makeSetters() {
  std::map<std::string, Setter> s;
  s["seed"] = setter<std::uint64_t>([](const std::string& v) { return unsignedValue(v, UINT64_MAX); },
                                    [](Config& c, std::uint64_t n) { c.seed = n; });
  // Either form settles maxRate, so the last entry wins: "max" followed by "1000" gives a fixed
  // rate of 1000. "max" leaves eventsPerSecond untouched.
  s["event_rate"] = [](Config& c, const std::string& v) -> std::expected<void, std::string> {
    if (v == "max") {
      c.maxRate = true;
      return {};
    }
    auto n = unsignedValue(v, kMaxEventsPerSecond);
    if (!n) return std::unexpected(std::string(n.error()) + " nor \"max\"");
    c.maxRate = false;
    c.eventsPerSecond = *n;
    return {};
  };
  s["distribution"] = [](Config& c, const std::string& v) -> std::expected<void, std::string> {
    if (v == "uniform") {
      c.distribution = Distribution::Uniform;
    } else if (v == "spot") {
      c.distribution = Distribution::Spot;
    } else {
      return std::unexpected("neither \"uniform\" nor \"spot\"");
    }
    return {};
  };
  s["spot_x"] = nonNegative(&Config::spotX);
  s["spot_y"] = nonNegative(&Config::spotY);
  s["spot_sigma"] = [](Config& c, const std::string& v) -> std::expected<void, std::string> {
    auto n = numberValue(v);
    if (!n) return std::unexpected(n.error());
    if (*n <= 0) return std::unexpected("not positive");
    c.spotSigma = *n;
    return {};
  };
  s["millisecond_markers"] = setter<bool>(boolValue, [](Config& c, bool b) { c.millisecondMarkers = b; });
  s["statistics_divider_interval_ms"] = interval(&Config::statisticsDividerIntervalMs);
  s["measurement_divider_interval_ms"] = interval(&Config::measurementDividerIntervalMs);
  s["bin_size_ns"] = nonNegative(&Config::binSizeNs);
  s["report_file"] = [](Config& c, const std::string& v) -> std::expected<void, std::string> {
    c.reportFile = v;
    return {};
  };
  // The test of n comes first because a failed parse has no value to compare; its error is then
  // passed on unchanged.
  s["pipe_capacity_words"] = setter<std::uint64_t>(
      [](const std::string& v) -> std::expected<std::uint64_t, std::string> {
        auto n = unsignedValue(v, kMaxPipeCapacityWords);
        if (n && *n == 0) return std::unexpected("a pipe holds at least one word");
        return n;
      },
      [](Config& c, std::uint64_t n) { c.pipeCapacityWords = n; });
  s["pipe_full"] = [](Config& c, const std::string& v) -> std::expected<void, std::string> {
    if (v == "hold") {
      c.fullPipe = FullPipe::Hold;
    } else if (v == "drop") {
      c.fullPipe = FullPipe::Drop;
    } else {
      return std::unexpected("neither \"hold\" nor \"drop\"");
    }
    return {};
  };
  // The file is read while the entry is applied, so a missing or odd-sized file is reported as a
  // bad value at the entry's line. Path and words are stored only once the read succeeded.
  s["replay_file"] = [](Config& c, const std::string& v) -> std::expected<void, std::string> {
    auto words = replayWords(v);
    if (!words) return std::unexpected(words.error());
    c.replayFile = v;
    c.replayWords = std::move(*words);
    return {};
  };
  s["init_error"] = setter<std::int64_t>(errorCodeValue, [](Config& c, std::int64_t n) { c.initError = n; });

  // Each key writes one byte by itself, so these entries may come in any order.
  s["total_bits_length"] = formatByte(&sc_tdc_format::total_bits_length);
  s["channel_offset"] = formatByte(&sc_tdc_format::channel_offset);
  s["channel_length"] = formatByte(&sc_tdc_format::channel_length);
  s["time_data_offset"] = formatByte(&sc_tdc_format::time_data_offset);
  s["time_data_length"] = formatByte(&sc_tdc_format::time_data_length);
  s["time_tag_offset"] = formatByte(&sc_tdc_format::time_tag_offset);
  s["time_tag_length"] = formatByte(&sc_tdc_format::time_tag_length);
  s["start_counter_offset"] = formatByte(&sc_tdc_format::start_counter_offset);
  s["start_counter_length"] = formatByte(&sc_tdc_format::start_counter_length);
  s["dif1_offset"] = formatByte(&sc_tdc_format::dif1_offset);
  s["dif1_length"] = formatByte(&sc_tdc_format::dif1_length);
  s["dif2_offset"] = formatByte(&sc_tdc_format::dif2_offset);
  s["dif2_length"] = formatByte(&sc_tdc_format::dif2_length);
  s["sum_offset"] = formatByte(&sc_tdc_format::sum_offset);
  s["sum_length"] = formatByte(&sc_tdc_format::sum_length);
  s["sign_counter_offset"] = formatByte(&sc_tdc_format::sign_counter_offset);
  s["sign_counter_length"] = formatByte(&sc_tdc_format::sign_counter_length);

  // Four keys for each simulated call, made from its name: the name followed by _error,
  // _error_at_call, _error_count and _delay_ms. The index is captured by value because the setters
  // outlive the loop, and it must mean the same call in kCallNames, faults and delaysMs.
  for (std::size_t i = 0; i < kCallCount; ++i) {
    const std::string name = kCallNames[i];
    s[name + "_error"] = setter<std::int64_t>(errorCodeValue, [i](Config& c, std::int64_t n) { c.faults[i].code = n; });
    s[name + "_error_at_call"] = setter<std::uint64_t>(
        [](const std::string& v) -> std::expected<std::uint64_t, std::string> {
          auto n = unsignedValue(v, UINT64_MAX);
          if (n && *n == 0) return std::unexpected("calls are counted from 1");
          return n;
        },
        [i](Config& c, std::uint64_t n) { c.faults[i].atCall = n; });
    s[name + "_error_count"] = setter<std::uint64_t>([](const std::string& v) { return unsignedValue(v, UINT64_MAX); },
                                                     [i](Config& c, std::uint64_t n) { c.faults[i].count = n; });
    s[name + "_delay_ms"] = setter<std::uint64_t>([](const std::string& v) { return unsignedValue(v, UINT32_MAX); },
                                                  [i](Config& c, std::uint64_t n) { c.delaysMs[i] = n; });
  }
  return s;
}

}  // namespace

// The fields lie end to end, each offset being the offset plus length before it: 0+14=14,
// 14+14=28, 28+24=52, 52+8=60, and 60+4 fills the 64 bits. Changing one length means moving every
// field above it. Fields not named here keep offset and length 0 from the empty braces.
sc_tdc_format Config::defaultFormat() {
  sc_tdc_format f{};
  f.total_bits_length = 64;
  f.dif1_offset = 0;  // x
  f.dif1_length = 14;
  f.dif2_offset = 14;  // y
  f.dif2_length = 14;
  f.sum_offset = 28;  // t
  f.sum_length = 24;
  f.time_tag_offset = 52;
  f.time_tag_length = 8;
  f.channel_offset = 60;
  f.channel_length = 4;
  return f;
}

std::expected<Config, IniProblem> configFromIni(const std::vector<IniEntry>& entries) {
  // Built once, at the first call, and only read afterwards.
  static const std::map<std::string, Setter> setters = makeSetters();
  Config config;
  for (const auto& e : entries) {
    // Entries of other sections are passed over without a check, so an unknown key there is no
    // error.
    if (e.section != kSection) continue;
    auto it = setters.find(e.key);
    if (it == setters.end()) {
      return std::unexpected(IniProblem{e.line, "unknown key \"" + e.key + "\" in [" + kSection + "]"});
    }
    // The setter's reason ends the message, as in: bad value "abc" for seed: not a non-negative
    // integer.
    if (auto st = it->second(config, e.value); !st) {
      return std::unexpected(IniProblem{e.line, "bad value \"" + e.value + "\" for " + e.key + ": " + st.error()});
    }
  }
  return config;
}

}  // namespace sim
