#pragma once
// The CPUs this process may run on, for sizing its helper threads. That is its affinity mask
// (taskset, a cgroup's cpuset, a container's limit to some CPUs), not the machine's count that
// std::thread::hardware_concurrency gives: a process held to two of fifteen CPUs that starts
// helpers for fifteen only makes them take turns.

#include <sched.h>

#include <cstddef>

namespace base {

// The CPUs of the calling thread's affinity mask, which threads take from the thread that starts
// them, and so the process's from its main thread; the machine's count where the mask cannot be
// read, and 1 at the least.
std::size_t usableCpus();

// The CPUs set in a mask of `bytes` bytes, as sched_getaffinity fills it.
std::size_t cpusIn(const cpu_set_t* mask, std::size_t bytes);

// Helper threads for work that `busy` threads always do: one for each CPU beyond theirs, `most`
// at most.
std::size_t helpersBeside(std::size_t cpus, std::size_t busy, std::size_t most);

}  // namespace base
