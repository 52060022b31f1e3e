#include "morv-receive/series_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <fstream>

namespace receive {
namespace {
namespace fs = std::filesystem;

class SeriesFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/morv-series-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Columns slice(FieldSet fields, const std::vector<std::vector<std::uint64_t>>& rows) {
    Columns c(rows.size());
    c.fields = fields;
    c.size = rows.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::size_t k = 0;
      for (int f = 0; f < kFieldCount; ++f) {
        if (has(fields, static_cast<Field>(f))) c.values[static_cast<std::size_t>(f)][r] = rows[r][k++];
      }
    }
    return c;
  }

  // Reads a dataset back: its values and the size of its stored type.
  std::pair<std::vector<std::uint64_t>, std::size_t> read(const fs::path& path, const std::string& name) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    EXPECT_GE(file, 0);
    const hid_t set = H5Dopen2(file, ("/entry/data/" + name).c_str(), H5P_DEFAULT);
    EXPECT_GE(set, 0) << name;
    const hid_t space = H5Dget_space(set);
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    std::vector<std::uint64_t> values(n);
    if (n > 0) H5Dread(set, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    const hid_t type = H5Dget_type(set);
    const std::size_t size = H5Tget_size(type);
    H5Tclose(type);
    H5Sclose(space);
    H5Dclose(set);
    H5Fclose(file);
    return {values, size};
  }

  bool hasAttribute(const fs::path& path, const char* name) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const bool yes = H5Aexists_by_name(file, "/entry", name, H5P_DEFAULT) > 0;
    H5Fclose(file);
    return yes;
  }

  fs::path dir_;
};

TEST_F(SeriesFileTest, AppendsNarrowColumnsAndWidensWhenValuesOutgrowThem) {
  const auto path = dir_ / "a.h5";
  auto file = SeriesFile::create(path, {3, "/a.h5", 2'000'000'000, "2026-01-01T00:00:00.000Z"});
  ASSERT_TRUE(file) << file.error().text();
  const FieldSet fields = bit(kChannel) | bit(kX) | bit(kMillisecond);
  // Each flush writes the chunk so far at the width its values need; x outgrows one byte, then
  // four: the dataset is made again wider, values kept.
  ASSERT_TRUE((*file)->append(slice(fields, {{3, 200, 0}, {15, 100, 1}})));
  ASSERT_TRUE((*file)->flush());
  ASSERT_TRUE((*file)->append(slice(fields, {{0, 70000, 2}})));
  ASSERT_TRUE((*file)->flush());
  ASSERT_TRUE((*file)->append(slice(fields, {{1, 18446744073709551615u, 2500}})));
  ASSERT_TRUE((*file)->finish({2, 4, "2026-01-01T00:00:02.000Z", true}));

  auto [channel, channelSize] = read(path, "channel");
  EXPECT_THAT(channel, testing::ElementsAre(3, 15, 0, 1));
  EXPECT_EQ(channelSize, 1u);
  auto [x, xSize] = read(path, "x");
  EXPECT_THAT(x, testing::ElementsAre(200, 100, 70000, 18446744073709551615u));
  EXPECT_EQ(xSize, 8u);
  auto [ms, msSize] = read(path, "millisecond_counter");
  EXPECT_THAT(ms, testing::ElementsAre(0, 1, 2, 2500));
  EXPECT_EQ(msSize, 2u);  // room for the 2000 ms exposure from the start
  EXPECT_TRUE(hasAttribute(path, "complete"));
  EXPECT_TRUE(hasAttribute(path, "event_count"));
}

// Many chunks, slices that cross their borders, a flush inside a chunk that is later filled and
// written again, and a value in a later chunk that needs a wider type than the chunks before:
// every value reads back through the library's own filters.
TEST_F(SeriesFileTest, ChunksReadBackThroughTheStandardFilters) {
  const auto path = dir_ / "chunks.h5";
  auto file = SeriesFile::create(path, {4, "/chunks.h5", 100'000'000'000, "t0"});
  ASSERT_TRUE(file) << file.error().text();
  const std::size_t rows = 2 * SeriesFile::kChunkRows + 12345;
  const std::size_t wide = SeriesFile::kChunkRows + 777;  // in the second chunk
  std::vector<std::uint64_t> x(rows), ms(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    x[i] = (i * 7919) % 16384;
    ms[i] = i / 5000;
  }
  x[wide] = 1'099'511'627'776;  // 2^40: the first chunk went out as 16 bits
  const FieldSet fields = bit(kX) | bit(kMillisecond);
  for (std::size_t at = 0, n = 1; at < rows; at += n, n = n * 3 + 1) {
    n = std::min(n, rows - at);
    Columns c(n);
    c.fields = fields;
    c.size = n;
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(at), n, c.values[kX].begin());
    std::copy_n(ms.begin() + static_cast<std::ptrdiff_t>(at), n, c.values[kMillisecond].begin());
    ASSERT_TRUE((*file)->append(c));
    if (at < SeriesFile::kChunkRows / 2 && at + n >= SeriesFile::kChunkRows / 2) {
      ASSERT_TRUE((*file)->flush());
    }
  }
  ASSERT_TRUE((*file)->finish({3, static_cast<std::int64_t>(rows), "t1", true}));

  auto [gotX, xSize] = read(path, "x");
  EXPECT_EQ(xSize, 8u);
  EXPECT_TRUE(gotX == x) << "x differs";
  auto [gotMs, msSize] = read(path, "millisecond_counter");
  EXPECT_EQ(msSize, 4u);  // a 100 s exposure needs more than 16 bits
  EXPECT_TRUE(gotMs == ms) << "millisecond_counter differs";

  // The layout readers rely on: chunks of kChunkRows, shuffle then deflate.
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t set = H5Dopen2(f, "/entry/data/x", H5P_DEFAULT);
  const hid_t create = H5Dget_create_plist(set);
  hsize_t chunk = 0;
  EXPECT_EQ(H5Pget_chunk(create, 1, &chunk), 1);
  EXPECT_EQ(chunk, SeriesFile::kChunkRows);
  ASSERT_EQ(H5Pget_nfilters(create), 2);
  unsigned flags = 0;
  std::size_t n = 1;
  unsigned level = 0;
  EXPECT_EQ(H5Pget_filter2(create, 0, &flags, &n, &level, 0, nullptr, nullptr), H5Z_FILTER_SHUFFLE);
  n = 1;
  EXPECT_EQ(H5Pget_filter2(create, 1, &flags, &n, &level, 0, nullptr, nullptr), H5Z_FILTER_DEFLATE);
  EXPECT_EQ(level, 1u);
  H5Pclose(create);
  H5Dclose(set);
  H5Fclose(f);
}

TEST_F(SeriesFileTest, CutShortSeriesHasNoCompleteMark) {
  const auto path = dir_ / "b.h5";
  {
    auto file = SeriesFile::create(path, {1, "b.h5", 1'000'000'000, "t0"});
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(slice(bit(kMillisecond), {{0}, {1}})));
    ASSERT_TRUE((*file)->flush());
    // dropped without finish, as when the receiver stops mid-series
  }
  EXPECT_THAT(read(path, "millisecond_counter").first, testing::ElementsAre(0, 1));
  EXPECT_FALSE(hasAttribute(path, "complete"));
  EXPECT_TRUE(hasAttribute(path, "series_id"));

  const auto path2 = dir_ / "c.h5";
  auto file = SeriesFile::create(path2, {2, "c.h5", 1'000'000'000, "t0"});
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->finish({1, 0, "t1", false}));
  EXPECT_FALSE(hasAttribute(path2, "complete"));
  EXPECT_TRUE(read(path2, "millisecond_counter").first.empty());  // no events: the counter's empty dataset
}

TEST_F(SeriesFileTest, NeverReplacesAFile) {
  std::ofstream(dir_ / "there.h5") << "earlier";
  fs::create_symlink(dir_ / "elsewhere.h5", dir_ / "link.h5");
  for (const char* name : {"there.h5", "link.h5"}) {
    auto file = SeriesFile::create(dir_ / name, {1, name, 0, "t0"});
    ASSERT_FALSE(file) << name;
    EXPECT_THAT(file.error().text(), testing::HasSubstr("cannot create")) << name;
  }
  std::string kept;
  std::ifstream(dir_ / "there.h5") >> kept;
  EXPECT_EQ(kept, "earlier");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.h5"));
}

}  // namespace
}  // namespace receive
