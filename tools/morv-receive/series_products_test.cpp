#include "morv-receive/series_products.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "base/held_folder.h"
#include "testkit/scratch_directory.h"

namespace receive {
namespace {
namespace fs = std::filesystem;
using testing::HasSubstr;

// A batch's data part of `n` events with x, y and the counter; values spread so they do not
// compress away.
std::string batch(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data = R"({"events":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) data += ',';
    data += fmt::format(R"({{"x":{},"y":{},"millisecond_counter":{}}})", rng() % 16384, rng() % 16384, i / 1000);
  }
  return data + "]}";
}

std::int64_t storedRows(const fs::path& path) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t set = H5Dopen2(file, "/entry/data/x", H5P_DEFAULT);
  const hid_t space = H5Dget_space(set);
  hsize_t n = 0;
  H5Sget_simple_extent_dims(space, &n, nullptr);
  H5Sclose(space);
  H5Dclose(set);
  H5Fclose(file);
  return static_cast<std::int64_t>(n);
}

class SeriesProductsTest : public testing::Test {
 protected:
  streamclient::SeriesSummary series(std::int64_t id, std::string name) {
    streamclient::SeriesSummary s;
    s.seriesID = id;
    s.filename = std::move(name);
    s.exposureNanoseconds = 1'000'000'000;
    return s;
  }

  ProductOptions fileOptions() const {
    ProductOptions o;
    auto root = base::openFolder(dir_);
    EXPECT_TRUE(root) << root.error().text();
    if (root) o.outputRoot = std::move(*root);
    return o;
  }

  testkit::ScratchDirectory scratch_{"morv-series-products"};
  const fs::path dir_ = scratch_.path();
};

// The threads of this process named `name`.
std::size_t threadsNamed(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Runs `body` on a thread held to `cpus` CPUs (the first ones this process may use), as
// morv-receive runs when it is held to them.
void runOn(std::size_t cpus, const std::function<void()>& body) {
  std::thread([&] {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    cpu_set_t held;
    CPU_ZERO(&held);
    for (std::size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) {
        CPU_SET(cpu, &held);
        ++taken;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof held, &held), 0);
    body();
  }).join();
}

// Two CPUs (no writer thread), and all the CPUs the process may use where that is more.
std::vector<std::size_t> twoAndAllCpus() {
  std::vector<std::size_t> counts{2};
  if (base::usableCpus() != 2) counts.push_back(base::usableCpus());
  return counts;
}

// The products made on `cpus` CPUs, with a series open that has written its first chunk: the
// helper threads that read and that pack, and the writer thread.
Helpers helperThreadsOn(std::size_t cpus, ProductOptions options, const fs::path& file) {
  Helpers seen;
  runOn(cpus, [&] {
    SeriesProducts products(std::move(options));
    streamclient::SeriesSummary s;
    s.seriesID = 7;
    s.filename = fmt::format("/{}", file.filename().string());
    ASSERT_TRUE(products.start(s).empty());
    EXPECT_EQ(products.batch(batch(300'000, 7), 300'000), std::nullopt);
    // The packers start with the file's datasets, before its first chunk goes out.
    for (int wait = 0; wait < 1000 && (!fs::exists(file) || fs::file_size(file) < 100'000); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    seen = {threadsNamed("morv-parse"), threadsNamed("morv-pack"), threadsNamed("morv-writer") == 1};
    EXPECT_FALSE(products.end(s).empty());
  });
  return seen;
}

// Batches go through the writer thread in slices, or are written by the receiving thread where
// there is none (two CPUs); the file holds every event of every batch.
TEST_F(SeriesProductsTest, EveryEventOfEveryBatchReachesTheFile) {
  for (const std::size_t cpus : twoAndAllCpus()) {
    SCOPED_TRACE(fmt::format("{} CPUs", cpus));
    const std::string name = fmt::format("/run-{}.h5", cpus);
    runOn(cpus, [&] {
      SeriesProducts products(fileOptions());
      ASSERT_TRUE(products.start(series(1, name)).empty());
      std::int64_t events = 0;
      for (std::size_t n : {300'000u, 0u, 1u, 70'000u}) {
        EXPECT_EQ(products.batch(batch(n, n), static_cast<std::int64_t>(n)), std::nullopt);
        events += static_cast<std::int64_t>(n);
      }
      const auto lines = products.end(series(1, name));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_FALSE(lines[0].fault);
      EXPECT_EQ(lines[0].text, "series 1 written: " + (dir_ / name.substr(1)).string());
      EXPECT_EQ(storedRows(dir_ / name.substr(1)), events);
    });
  }
}

// Two series of one file name: the second's file and images get its number, and the bytes
// written count both files as closed and all their images.
TEST_F(SeriesProductsTest, ImagesFollowTheFileNameAndWrittenBytesCountEveryFile) {
  auto options = fileOptions();
  fs::create_directory(dir_ / "images");
  auto images = base::openFolder(dir_ / "images");
  ASSERT_TRUE(images) << images.error().text();
  options.imageDir = std::move(*images);
  SeriesProducts products(std::move(options));
  for (const std::int64_t id : {1, 2}) {
    ASSERT_TRUE(products.start(series(id, "/data/run-1.h5")).empty());
    EXPECT_EQ(products.batch(batch(1000, 5), 1000), std::nullopt);
    const auto lines = products.end(series(id, "/data/run-1.h5"));
    ASSERT_EQ(lines.size(), 2u);
    const std::string stem = id == 1 ? "run-1" : "run-1-series2";
    const auto image = (dir_ / "images" / stem).string();
    // Events without t: no spectrum.
    EXPECT_EQ(lines[1].text, fmt::format("series {} images: {}.png {}-time.png", id, image, image));
  }
  std::int64_t files = 0;
  std::int64_t pngs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    (entry.path().extension() == ".png" ? pngs : files) += static_cast<std::int64_t>(entry.file_size());
  }
  EXPECT_TRUE(fs::exists(dir_ / "data" / "run-1-series2.h5"));
  EXPECT_GT(files, 0);
  EXPECT_EQ(products.written().seriesFiles, files);
  EXPECT_EQ(products.written().images, pngs);
}

// A write that fails, on the writer thread or on the receiving thread where there is none, ends
// up in the series' summary lines as a fault; the next series writes again.
TEST_F(SeriesProductsTest, WriteFaultReachesTheSummary) {
  for (const std::size_t cpus : twoAndAllCpus()) {
    SCOPED_TRACE(fmt::format("{} CPUs", cpus));
    const std::string small = fmt::format("small-{}.h5", cpus);
    const std::string next = fmt::format("next-{}.h5", cpus);
    runOn(cpus, [&] {
      SeriesProducts products(fileOptions());
      ASSERT_TRUE(products.start(series(2, "/" + small)).empty());
      {
        // Files of this process may not grow past 256 KiB for a while: the first chunks cannot go out.
        struct rlimit was{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = was;
        limit.rlim_cur = 256 * 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        for (int b = 0; b < 3; ++b)
          EXPECT_EQ(products.batch(batch(200'000, static_cast<std::uint64_t>(b)), 200'000), std::nullopt);
        const auto lines = products.end(series(2, "/" + small));
        setrlimit(RLIMIT_FSIZE, &was);
        std::signal(SIGXFSZ, previous);

        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].fault);
        EXPECT_THAT(lines[0].text, HasSubstr("file " + (dir_ / small).string() + " left incomplete: cannot write"));
      }
      ASSERT_TRUE(products.start(series(3, "/" + next)).empty());
      EXPECT_EQ(products.batch(batch(10, 3), 10), std::nullopt);
      const auto lines = products.end(series(3, "/" + next));
      EXPECT_FALSE(lines[0].fault) << lines[0].text;
      EXPECT_EQ(storedRows(dir_ / next), 10);
    });
  }
}

TEST(Helpers, AWriterBeyondTwoCpusAndOneHelperForEachCpuBeyondTheTwoBusyThreadsReadingFirst) {
  const struct {
    std::size_t cpus;
    Helpers helpers;
  } cases[] = {
      {1, {0, 0, false}}, {2, {0, 0, false}}, {3, {1, 0, true}}, {4, {1, 1, true}},
      {5, {2, 1, true}},  {7, {3, 2, true}},  {8, {3, 3, true}}, {64, {3, 3, true}},
  };
  for (const auto& c : cases) {
    const Helpers h = helpersFor(c.cpus);
    EXPECT_EQ(h, c.helpers) << c.cpus << " CPUs: " << h.parse << " reading, " << h.pack << " packing, writer "
                            << h.writer;
  }
}

// Held to two CPUs, morv-receive runs its receiving thread only, which writes the file too; with
// eight or more it has its writer thread and three helpers of each kind. Either way the file gets
// every event.
TEST_F(SeriesProductsTest, HelperThreadsAreSizedToTheCpusItMayUse) {
  EXPECT_EQ(helperThreadsOn(2, fileOptions(), dir_ / "two.h5"), (Helpers{0, 0, false}));
  EXPECT_EQ(storedRows(dir_ / "two.h5"), 300'000);
  if (base::usableCpus() < 8) GTEST_SKIP() << "fewer than eight CPUs to run on";
  EXPECT_EQ(helperThreadsOn(8, fileOptions(), dir_ / "eight.h5"), (Helpers{3, 3, true}));
  EXPECT_EQ(storedRows(dir_ / "eight.h5"), 300'000);
}

}  // namespace
}  // namespace receive
