// A series file as it is left when a series is cut short or the writing fails: no complete mark,
// nothing replaced, every dataset of the same length after a full disk, no file after a failed
// create.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "nexus/series_file_test.h"

namespace nexus {
namespace {
namespace fs = std::filesystem;

TEST_F(SeriesFileTest, CutShortSeriesHasNoCompleteMark) {
  const auto path = dir_ / "b.h5";
  {
    auto file = create(path, info(1, "b.h5", 1'000'000'000, "t0"));
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(slice(types::bit(types::kMillisecond), {{0}, {1}})));
    ASSERT_TRUE((*file)->flush(1));
    // dropped without finish, as when the receiver stops mid-series
  }
  EXPECT_THAT(read(path, "millisecond_counter").first, testing::ElementsAre(0, 1));
  EXPECT_FALSE(hasAttribute(path, "complete"));
  EXPECT_TRUE(hasAttribute(path, "series_id"));
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_EQ(textAttribute(f, "/entry", "end_state"), "cut_short");
  EXPECT_EQ(textAttribute(f, "/entry", "service_account"), "") << "no series-end, no account";
  H5Fclose(f);

  const auto path2 = dir_ / "c.h5";
  auto file = create(path2, info(2, "c.h5", 1'000'000'000, "t0"));
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->finish(ending(1, "t1", false)));
  EXPECT_FALSE(hasAttribute(path2, "complete"));
  EXPECT_TRUE(read(path2, "millisecond_counter").first.empty());  // no events: the counter's empty dataset
}

TEST_F(SeriesFileTest, NeverReplacesAFile) {
  std::ofstream(dir_ / "there.h5") << "earlier";
  fs::create_symlink(dir_ / "elsewhere.h5", dir_ / "link.h5");
  for (const char* name : {"there.h5", "link.h5"}) {
    auto file = create(dir_ / name, info(1, name, 0, "t0"));
    ASSERT_FALSE(file) << name;
    EXPECT_THAT(file.error().text(), testing::HasSubstr("cannot create")) << name;
  }
  std::string kept;
  std::ifstream(dir_ / "there.h5") >> kept;
  EXPECT_EQ(kept, "earlier");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.h5"));
}

// Whatever point a full disk stops the file at, what is left reads as a whole: every dataset the
// same length, counted by event_count, each row one that was sent, no complete mark, and the
// disk's own reason in the failure.
TEST_F(SeriesFileTest, FullDiskLeavesEveryDatasetAtTheSameLengthOfRowsSent) {
  const types::FieldSet fields =
      types::bit(types::kChannel) | types::bit(types::kX) | types::bit(types::kT) | types::bit(types::kMillisecond);
  constexpr std::size_t kBatch = 50'000;
  constexpr std::size_t kBatches = 40;
  std::mt19937_64 rng(5);
  std::vector<std::vector<std::uint64_t>> sent(types::kFieldCount);
  for (std::size_t r = 0; r < kBatch * kBatches; ++r) {
    sent[types::kChannel].push_back(1 + rng() % 8);
    sent[types::kX].push_back(1 + rng() % 16383);
    sent[types::kT].push_back(1 + rng() % 4'000'000'000u);
    sent[types::kMillisecond].push_back(1 + r / 1000);
  }
  // Limits from one that leaves no room for even the first chunk to some that stop it midway.
  for (rlim_t limit : {rlim_t{1} << 20, rlim_t{3} << 19, rlim_t{2} << 20, rlim_t{3} << 20}) {
    const auto path = dir_ / fmt::format("full-{}.h5", limit);
    base::Status failure;
    {
      auto file = create(path, info(1, "full.h5", 60'000'000'000, "t0"));
      ASSERT_TRUE(file) << file.error().text();
      FileSizeLimit small(limit);
      for (std::size_t b = 0; b < kBatches && failure; ++b) {
        types::Columns c(kBatch);
        c.fields = fields;
        c.size = kBatch;
        for (auto f : {types::kChannel, types::kX, types::kT, types::kMillisecond}) {
          std::copy_n(sent[f].begin() + static_cast<std::ptrdiff_t>(b * kBatch), kBatch, c.values[f].begin());
        }
        failure = (*file)->append(c);
        if (failure) failure = (*file)->flush(static_cast<std::int64_t>(b + 1));
      }
      ASSERT_FALSE(failure) << limit << ": the series should not fit";
      EXPECT_THAT(failure.error().text(), testing::HasSubstr("File too large")) << limit;
      const auto finished = (*file)->finish(ending(static_cast<std::int64_t>(kBatches), "t1", true));
      ASSERT_FALSE(finished) << limit;
      EXPECT_EQ(finished.error().text(), failure.error().text()) << limit;
    }
    EXPECT_FALSE(hasAttribute(path, "complete")) << limit;
    const auto count = integerAttribute(path, "event_count");
    std::size_t kept = 0;
    for (auto f : {types::kChannel, types::kX, types::kT, types::kMillisecond}) {
      const auto name = std::string(types::kFieldNames[f]);
      auto values = read(path, name).first;
      EXPECT_EQ(static_cast<std::int64_t>(values.size()), count) << limit << " " << name;
      EXPECT_TRUE(std::equal(values.begin(), values.end(), sent[f].begin())) << limit << " " << name;
      kept = values.size();
    }
    if (limit >= (rlim_t{3} << 20)) {
      EXPECT_GT(kept, 0u) << limit << ": what fitted is kept";
    }
  }
}

// A create that fails leaves nothing behind, so the next series of that name gets the name.
TEST_F(SeriesFileTest, FailedCreateLeavesNoFile) {
  const auto path = dir_ / "nothing.h5";
  {
    FileSizeLimit tiny(4096);
    auto file = create(path, info(1, "nothing.h5", 0, "t0"));
    ASSERT_FALSE(file);
    EXPECT_THAT(file.error().text(), testing::HasSubstr("File too large"));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  auto again = create(path, info(2, "nothing.h5", 0, "t0"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE((*again)->finish(ending(0, "t1", true)));
}

}  // namespace
}  // namespace nexus
