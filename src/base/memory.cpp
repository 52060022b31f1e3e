/*
 * Takes the physical memory from sysconf and lowers it to the control group's limit if one can be
 * read. A missing file, a missing "0::" line or text that is not a number all end as nullopt,
 * which means no limit.
 */
#include "base/memory.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

namespace base {

namespace {

// The cgroup v2 path of this process, from the "0::/path" line of /proc/self/cgroup.
std::optional<std::string> ownControlGroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // "0::/a/b" gives "/a/b", whose leading slash joins it to the mount path in controlGroupLimit.
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> controlGroupLimit() {
  const auto group = ownControlGroup();
  if (!group) return std::nullopt;
  std::ifstream in("/sys/fs/cgroup" + *group + "/memory.max");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  return memoryLimitIn(text);
}

}  // namespace

std::optional<std::uint64_t> memoryLimitIn(std::string_view memoryMax) {
  while (!memoryMax.empty() && (memoryMax.back() == '\n' || memoryMax.back() == ' ')) memoryMax.remove_suffix(1);
  const std::string text(memoryMax);
  std::uint64_t bytes = 0;
  const char* const end = text.c_str() + text.size();
  const auto [at, error] = std::from_chars(text.c_str(), end, bytes);
  // "max" fails in from_chars, a number beyond 64 bits is out of range, and "12ab" stops at "a",
  // short of the end.
  if (error != std::errc() || at != end || text.empty()) return std::nullopt;
  return bytes;
}

std::uint64_t usableMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  const std::uint64_t page = pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 4096;
  std::uint64_t memory = pages > 0 ? static_cast<std::uint64_t>(pages) * page : page;
  if (const auto limit = controlGroupLimit()) memory = std::min(memory, *limit);
  // A limit of 0 would otherwise give 0; the result is lifted to one page.
  return std::max(memory, page);
}

}  // namespace base
