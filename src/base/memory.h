#pragma once
// The memory this process may use, for sizing what it keeps: the machine's, or its control
// group's limit (a systemd unit's MemoryMax, a container's) where that is lower.

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// Bytes of physical memory, bounded by the control group's limit; at least one page.
std::uint64_t usableMemory();

// A control group's memory.max file as cgroup v2 writes it: a count of bytes, or "max" for none.
std::optional<std::uint64_t> memoryLimitIn(std::string_view memoryMax);

}  // namespace base
