/*
 * Checks the CPU counting on masks built by hand, then on the real affinity of a thread, and the
 * sizing of helper threads as plain arithmetic. The hand-built masks can describe machines far
 * larger than the one running the test.
 */
#include "base/cpus.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

struct Free {
  void operator()(cpu_set_t* mask) const { CPU_FREE(mask); }
};
using Mask = std::unique_ptr<cpu_set_t, Free>;

// A mask for a machine of `machine` CPUs with `set` among them.
Mask maskOf(std::size_t machine, const std::vector<std::size_t>& set) {
  Mask mask(CPU_ALLOC(machine));
  const std::size_t bytes = CPU_ALLOC_SIZE(machine);
  // CPU_ALLOC does not clear the memory it gives, so stray bits would be counted without this.
  CPU_ZERO_S(bytes, mask.get());
  for (const std::size_t cpu : set) CPU_SET_S(cpu, bytes, mask.get());
  return mask;
}

TEST(Cpus, CountsTheCpusOfAMask) {
  std::vector<std::size_t> fourToFourteen;
  for (std::size_t cpu = 4; cpu <= 14; ++cpu) fourToFourteen.push_back(cpu);
  std::vector<std::size_t> everyOther;
  for (std::size_t cpu = 0; cpu < 4096; cpu += 2) everyOther.push_back(cpu);
  const struct {
    const char* what;
    std::size_t machine;
    std::vector<std::size_t> set;
    std::size_t cpus;
  } cases[] = {
      {"none", 64, {}, 0},
      {"the first", 64, {0}, 1},
      {"two, as taskset -c 10,11", 64, {10, 11}, 2},
      {"four to fourteen", 64, fourToFourteen, 11},
      {"the last of a word and the first of the next", 128, {63, 64}, 2},
      {"past the 1,024 CPUs of a cpu_set_t", 2048, {0, 1023, 1024, 2047}, 4},
      {"every other of 4,096", 4096, everyOther, 2048},
  };
  for (const auto& c : cases) {
    const Mask mask = maskOf(c.machine, c.set);
    EXPECT_EQ(cpusIn(mask.get(), CPU_ALLOC_SIZE(c.machine)), c.cpus) << c.what;
  }
}

// The process's own mask: as many CPUs as the threads it may run on, which a thread held to one
// of them shows.
TEST(Cpus, UsableCpusAreThoseOfTheAffinityMask) {
  const std::size_t all = usableCpus();
  EXPECT_GE(all, 1u);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1, which
  // usableCpus has too.
  EXPECT_LE(all, std::max(std::thread::hardware_concurrency(), 1u));
  std::size_t alone = 0;
  // Affinity belongs to a thread, and pid 0 means the calling one. Narrowing it on a thread of its
  // own leaves the test's thread as it was, which the last check confirms.
  std::thread([&] {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    std::size_t first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    CPU_ZERO(&mask);
    CPU_SET(first, &mask);
    ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
    alone = usableCpus();
  }).join();
  EXPECT_EQ(alone, 1u);
  EXPECT_EQ(usableCpus(), all) << "only the thread was held to one CPU";
}

// With 5 CPUs and 2 busy threads 3 helpers remain; with 15 the 13 left are cut to the limit of 3.
// One CPU with 2 busy gives 0, where an unsigned subtraction would wrap round to a huge count.
TEST(Cpus, HelpersBesideTheBusyThreads) {
  const struct {
    std::size_t cpus, busy, most, helpers;
  } cases[] = {
      {1, 2, 3, 0}, {2, 2, 3, 0}, {3, 2, 3, 1}, {5, 2, 3, 3}, {15, 2, 3, 3}, {15, 0, 20, 15}, {4, 1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpersBeside(c.cpus, c.busy, c.most), c.helpers) << c.cpus << " CPUs, " << c.busy << " busy";
  }
}

}  // namespace
}  // namespace base
