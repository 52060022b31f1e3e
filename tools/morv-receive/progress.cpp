#include "morv-receive/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace receive {
namespace {

constexpr std::string_view kCounterKey = "\"millisecond_counter\"";

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

std::optional<double> streamLag(double elapsed, std::optional<std::uint64_t> lastMillisecond) {
  if (!lastMillisecond) return std::nullopt;
  return std::max(elapsed - static_cast<double>(*lastMillisecond) / 1000, 0.0);
}

std::optional<std::uint64_t> lastMillisecondCounter(std::string_view part) {
  // Events are flat objects: the last one starts at the last opening brace. Only it is looked at,
  // so a part of any size costs the length of one event.
  const std::size_t open = part.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view event = part.substr(open);
  const std::size_t key = event.rfind(kCounterKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view rest = skipBlanks(event.substr(key + kCounterKey.size()));
  if (rest.empty() || rest.front() != ':') return std::nullopt;
  rest = skipBlanks(rest.substr(1));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc{}) return std::nullopt;
  // A number that runs on into something other than the end of its value is none.
  const std::string_view after = skipBlanks(rest.substr(static_cast<std::size_t>(end - rest.data())));
  if (after.empty() || (after.front() != '}' && after.front() != ',')) return std::nullopt;
  return value;
}

std::string progressLine(const streamclient::SeriesSummary& open, double elapsed,
                         std::optional<std::uint64_t> lastMillisecond) {
  auto line = fmt::format("series {}: {} batches, {} events, {:.0f} events/s", open.seriesID, open.batches, open.events,
                          static_cast<double>(open.events) / std::max(elapsed, 1e-9));
  if (const auto lag = streamLag(elapsed, lastMillisecond); lag && *lag >= kShownLagSeconds) {
    line += fmt::format(", behind {:.1f} s", *lag);
  }
  return line;
}

}  // namespace receive
