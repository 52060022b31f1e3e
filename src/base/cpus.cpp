#include "base/cpus.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

namespace base {

std::size_t cpusIn(const cpu_set_t* mask, std::size_t bytes) {
  return static_cast<std::size_t>(CPU_COUNT_S(bytes, mask));
}

std::size_t usableCpus() {
  // The kernel refuses a mask smaller than its own (EINVAL): larger ones are tried, up to a
  // machine of 64 Ki CPUs.
  struct Free {
    void operator()(cpu_set_t* mask) const { CPU_FREE(mask); }
  };
  for (std::size_t cpus = 1024; cpus <= 65'536; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, Free> mask(CPU_ALLOC(cpus));
    if (!mask) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, bytes, mask.get()) == 0) return std::max<std::size_t>(cpusIn(mask.get(), bytes), 1);
    if (errno != EINVAL) break;
  }
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

std::size_t helpersBeside(std::size_t cpus, std::size_t busy, std::size_t most) {
  return std::min(most, cpus > busy ? cpus - busy : 0);
}

}  // namespace base
