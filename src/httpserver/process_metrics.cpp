/*
 * Gathers the process' figures from /proc and system calls. readProcessFigures reads the boot time
 * first, because parseProcessStat needs it to turn a start counted from boot into one counted from
 * the epoch, then adds the descriptor figures. A step that fails ends the reading with an error,
 * so no half-filled figures are returned. The two parsers work only on the text and units they are
 * given.
 */
#include "httpserver/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace httpserver {
namespace {

// A file of /proc, whole; they are small and their size is not known before they are read.
std::optional<std::string> readProcFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The whole word must be a number: "12x" and an empty word give nullopt, not a partial value.
std::optional<double> number(std::string_view word) {
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Open descriptors: the entries of /proc/self/fd, less the one the listing itself holds open.
std::optional<double> openDescriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  double count = 0;
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries); it.increment(ec)) {
    if (ec) return std::nullopt;
    count += 1;
  }
  // With descriptors 0, 1 and 2 open the listing shows four entries, and 3 is returned.
  return count - 1;
}

}  // namespace

base::Result<ProcessFigures> parseProcessStat(std::string_view stat, double ticksPerSecond, double pageBytes,
                                              double bootTimeSeconds) {
  // The last parenthesis ends the command, even for "(a (b) c) d)"; the fields read after it hold
  // none.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return base::fail("no command in /proc/self/stat");
  // Field 3 (the state) is the first after the command.
  std::string_view rest = stat.substr(close + 1);
  std::optional<double> utime, stime, start, rss;
  // The pid and the command are fields 1 and 2, so the first word read below becomes 3.
  int field = 2;
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \n");
    const std::string_view word = rest.substr(0, end);
    // The last word may have no separator after it; then the rest is used up and the loop ends.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++field;
    if (field == 14) utime = number(word);
    if (field == 15) stime = number(word);
    if (field == 22) start = number(word);
    if (field == 24) {
      rss = number(word);
      break;
    }
  }
  // Catches a line that ends early as well as a needed field that is not a number.
  if (!utime || !stime || !start || !rss) return base::fail("/proc/self/stat is shorter than expected");
  // At 100 ticks per second, 250 and 50 ticks make 3 seconds of CPU time, and a start at tick 1000
  // lies 10 seconds after boot.
  return ProcessFigures{.cpuSeconds = (*utime + *stime) / ticksPerSecond,
                        .residentBytes = *rss * pageBytes,
                        .startTimeSeconds = bootTimeSeconds + *start / ticksPerSecond};
}

std::optional<double> parseBootTime(std::string_view procStat) {
  constexpr std::string_view kKey = "btime ";
  std::size_t at = 0;
  while (at < procStat.size()) {
    const auto end = procStat.find('\n', at);
    // A last line without a newline is taken to the end of the text.
    const std::string_view line = procStat.substr(at, end == std::string_view::npos ? end : end - at);
    // The key must open the line, so "xbtime 5" is passed over.
    if (line.starts_with(kKey)) return number(line.substr(kKey.size()));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

base::Result<ProcessFigures> readProcessFigures() {
  const auto stat = readProcFile("/proc/self/stat");
  const auto system = readProcFile("/proc/stat");
  if (!stat || !system) return base::fail("cannot read /proc");
  const auto boot = parseBootTime(*system);
  if (!boot) return base::fail("no boot time in /proc/stat");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, and ticks is a divisor later.
  if (ticks <= 0 || page <= 0) return base::fail("no clock tick or page size");
  auto figures = parseProcessStat(*stat, static_cast<double>(ticks), static_cast<double>(page), *boot);
  if (!figures) return figures;
  const auto fds = openDescriptors();
  if (!fds) return base::fail("cannot list /proc/self/fd");
  figures->openDescriptors = *fds;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::fail("cannot read the descriptor limit");
  figures->maxDescriptors = static_cast<double>(limit.rlim_cur);
  return figures;
}

}  // namespace httpserver
