// Reads arbitrary text as the simulated detector's ini file, turns what it accepts into the
// simulator's settings, and makes a few words with those settings, as initialisation and the
// first reads would.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"
#include "ini.h"
#include "sdk/sctdc_codes.h"
#include "word_stream.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isLower(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

std::size_t lineCount(std::string_view text) {
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = sim::parseIni(text);
  if (!entries) {
    // Every refusal names its line.
    check(entries.error().line >= 1 && static_cast<std::size_t>(entries.error().line) <= lineCount(text));
    check(!entries.error().message.empty());
    return 0;
  }
  int lastLine = 0;
  for (const auto& e : *entries) {
    check(!e.key.empty() && isLower(e.key) && isLower(e.section));
    check(e.line > lastLine && static_cast<std::size_t>(e.line) <= lineCount(text));
    lastLine = e.line;
  }

  const auto config = sim::configFromIni(*entries);
  if (!config) {
    check(config.error().line >= 1 && !config.error().message.empty());
    return 0;
  }
  check(config->eventsPerSecond <= sim::kMaxEventsPerSecond);
  check(config->initError <= 0);
  for (const auto& fault : config->faults) check(fault.code <= 0 && fault.atCall >= 1);

  // Words from the accepted settings: never one of the three special words as an event, and
  // never more than asked for.
  sim::EventGenerator generator(*config);
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t word = generator.next();
    check(!sctdc::isSpecialWord(word));
  }
  if (!config->maxRate && config->eventsPerSecond > 10'000'000) return 0;  // keeps one input fast
  sim::WordStream stream(*config);
  stream.restart();
  std::uint64_t words[512];
  std::size_t taken = 0;
  for (std::int64_t ms = 1; ms <= 3; ++ms) {
    const std::size_t n = stream.take(words, sizeof words / sizeof words[0], ms * sim::kNsPerMs, ms == 3);
    check(n <= sizeof words / sizeof words[0]);
    taken += n;
  }
  check(stream.handedOut().total() == taken);
  return 0;
}
