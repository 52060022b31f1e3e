/*
 * Drives SeriesFile from create to finish and then reopens the result with plain HDF5 calls, so
 * the checks rest on what a reader finds on disk and not on the writer's own state. The usual path
 * is create, then append and flush in turn, then finish with a SeriesEnd; several tests break it
 * off on purpose by dropping the file, blocking its name or limiting its size. The fixture builds
 * the inputs, keeps the output in a scratch folder and holds the read-back helpers. Results and
 * statuses convert to true on success, so an ASSERT_FALSE on one of them expects a failure.
 */
#include "nexus/series_file.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <random>

#include "testkit/scratch_directory.h"

namespace nexus {
namespace {
namespace fs = std::filesystem;

// The helpers use EXPECT and not ASSERT because they return values, and a fatal gtest assertion
// compiles only in a function returning void.
class SeriesFileTest : public testing::Test {
 protected:
  static SeriesInfo info(std::int64_t id, std::string name, std::int64_t exposure, std::string start,
                         Compression compression = kDefaultCompression) {
    SeriesInfo i;
    i.seriesID = id;
    i.filename = std::move(name);
    i.exposureNanoseconds = exposure;
    i.startTime = std::move(start);
    i.compression = compression;
    return i;
  }
  // Leaves state, reason, seconds and account at their defaults, so the state stays "cut_short"
  // even with complete set, unless the test changes it.
  static SeriesEnd ending(std::int64_t batches, std::string end, bool complete) {
    SeriesEnd e;
    e.batches = batches;
    e.endTime = std::move(end);
    e.complete = complete;
    return e;
  }

  // Turns rows into columns. A row lists its values in ascending field number, whatever order the
  // bits were joined in, and needs one value for each field in the set.
  static types::Columns slice(types::FieldSet fields, const std::vector<std::vector<std::uint64_t>>& rows) {
    types::Columns c(rows.size());
    c.fields = fields;
    c.size = rows.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // k counts only the fields present. With channel, x and the counter set, the row {3, 200, 0}
      // gives 3 to channel, 200 to x and 0 to the counter, and absent fields are skipped without
      // using up a value.
      std::size_t k = 0;
      for (int f = 0; f < types::kFieldCount; ++f) {
        if (types::has(fields, static_cast<types::Field>(f))) c.values[static_cast<std::size_t>(f)][r] = rows[r][k++];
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
    // One variable takes the extent, so the dataset must have one dimension. A length of 0 skips
    // the read and gives an empty vector.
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

  std::int64_t integerAttribute(const fs::path& path, const char* name) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t attribute = H5Aopen_by_name(file, "/entry", name, H5P_DEFAULT, H5P_DEFAULT);
    // No length equals -1, so an attribute that could not be read cannot pass for a row count.
    std::int64_t value = -1;
    EXPECT_GE(H5Aread(attribute, H5T_NATIVE_INT64, &value), 0) << name;
    H5Aclose(attribute);
    H5Fclose(file);
    return value;
  }

  static std::string textAttribute(hid_t at, const char* object, const char* name) {
    const hid_t attribute = H5Aopen_by_name(at, object, name, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(attribute, 0) << object << " " << name;
    const hid_t type = H5Aget_type(attribute);
    // The attribute is a variable-length string: the library allocates the text and stores its
    // pointer here. It is copied into a std::string first and then released by the library's own
    // H5free_memory, since the allocator may differ from this program's.
    char* text = nullptr;
    EXPECT_GE(H5Aread(attribute, type, &text), 0) << name;
    std::string value = text != nullptr ? text : "";
    H5free_memory(text);
    H5Tclose(type);
    H5Aclose(attribute);
    return value;
  }

  // A fixed-length string dataset, its padding cut off.
  static std::string fixedText(hid_t at, const char* name) {
    const hid_t set = H5Dopen2(at, name, H5P_DEFAULT);
    const hid_t type = H5Dget_type(set);
    std::string value(H5Tget_size(type), '\0');
    EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, value.data()), 0) << name;
    H5Tclose(type);
    H5Dclose(set);
    // Text that fills the whole length has no terminator; find then gives npos and substr keeps
    // all of it.
    return value.substr(0, value.find('\0'));
  }

  bool hasAttribute(const fs::path& path, const char* name) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    // HDF5 answers with a positive number for present, 0 for absent and a negative one for an
    // error; only the first counts as present.
    const bool yes = H5Aexists_by_name(file, "/entry", name, H5P_DEFAULT) > 0;
    H5Fclose(file);
    return yes;
  }

  void chunksReadBack(Compression compression);

  // Must stay declared before dir_, which is initialised from it, as members are built in
  // declaration order.
  testkit::ScratchDirectory scratch_{"morv-series-file"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(SeriesFileTest, StoresEachFieldAsItsTypeAndWidensOnlyPastIt) {
  const auto path = dir_ / "a.h5";
  auto file = SeriesFile::create(path, info(3, "/a.h5", 2'000'000'000, "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(file) << file.error().text();
  const types::FieldSet fields = types::bit(types::kChannel) | types::bit(types::kX) | types::bit(types::kMillisecond);
  // Each field has its own type whatever its values; x outgrows its 16 bits: the dataset is made
  // again at 64, values kept.
  ASSERT_TRUE((*file)->append(slice(fields, {{3, 200, 0}, {15, 100, 1}})));
  ASSERT_TRUE((*file)->flush(1));
  // 70000 is above 65535, the largest 16-bit value, so this row forces the wider type after two
  // rows were already flushed in the narrow one.
  ASSERT_TRUE((*file)->append(slice(fields, {{0, 70000, 2}})));
  auto flushed = (*file)->flush(2);
  ASSERT_TRUE(flushed) << flushed.error().text();
  // The largest unsigned 64-bit value: it reads back intact only if no step passes through a
  // signed or floating type. This row is never flushed, so its presence below shows that finish
  // writes out what is still pending.
  auto widened = (*file)->append(slice(fields, {{1, 18446744073709551615u, 2500}}));
  ASSERT_TRUE(widened) << widened.error().text();
  ASSERT_TRUE((*file)->finish(ending(2, "2026-01-01T00:00:02.000Z", true)));

  auto [channel, channelSize] = read(path, "channel");
  EXPECT_THAT(channel, testing::ElementsAre(3, 15, 0, 1));
  EXPECT_EQ(channelSize, 2u);
  auto [x, xSize] = read(path, "x");
  EXPECT_THAT(x, testing::ElementsAre(200, 100, 70000, 18446744073709551615u));
  EXPECT_EQ(xSize, 8u);
  auto [ms, msSize] = read(path, "millisecond_counter");
  EXPECT_THAT(ms, testing::ElementsAre(0, 1, 2, 2500));
  // 2500 would fit 16 bits, yet the counter stays at its own 4 bytes: the type follows the field
  // and not the values seen.
  EXPECT_EQ(msSize, 4u);
  EXPECT_TRUE(hasAttribute(path, "complete"));
  EXPECT_TRUE(hasAttribute(path, "event_count"));
}

// Many chunks, slices that cross their borders, a flush inside a chunk that is later filled and
// written again, and a value in a later chunk that needs a wider type than the chunks before:
// every value reads back through the library's own filters.
TEST_F(SeriesFileTest, ChunksReadBackThroughTheFiltersOfEachCompression) {
  for (auto compression : {Compression::kBitshuffleLz4, Compression::kDeflate, Compression::kNone}) {
    SCOPED_TRACE(compressionName(compression));
    // A failed ASSERT inside returns only from that function, so the remaining compressions still
    // run, and the trace names the one that failed.
    chunksReadBack(compression);
  }
}

void SeriesFileTest::chunksReadBack(Compression compression) {
  const auto path = dir_ / fmt::format("chunks-{}.h5", compressionName(compression));
  auto file = SeriesFile::create(path, info(4, "/chunks.h5", 100'000'000'000, "t0", compression));
  ASSERT_TRUE(file) << file.error().text();
  // x of 16 bits and the counter of 32: chunks of 1 MiB of the counter, at most kMaxChunkRows.
  const std::size_t chunkRows = std::min(SeriesFile::kMaxChunkRows, SeriesFile::kChunkBytes / 4);
  // Two full chunks and a part of a third, so finish also has to write a chunk that is not full.
  const std::size_t rows = 2 * chunkRows + 12345;
  const std::size_t wide = chunkRows + 777;  // in the second chunk
  std::vector<std::uint64_t> x(rows), ms(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Stays below 2^14 and so within 16 bits. 7919 is odd, so all 16384 values occur before the
    // sequence repeats, and a shifted or swapped block shows up in the comparison.
    x[i] = (i * 7919) % 16384;
    ms[i] = i / 5000;
  }
  x[wide] = 1'099'511'627'776;  // 2^40: the first chunk went out as 16 bits
  const types::FieldSet fields = types::bit(types::kX) | types::bit(types::kMillisecond);
  // Slice sizes run 1, 4, 13, 40, 121 and so on. The step adds the size just used before it grows,
  // and the clamp inside the loop makes the last slice end exactly at the last row.
  for (std::size_t at = 0, n = 1; at < rows; at += n, n = n * 3 + 1) {
    n = std::min(n, rows - at);
    types::Columns c(n);
    c.fields = fields;
    c.size = n;
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(at), n, c.values[types::kX].begin());
    std::copy_n(ms.begin() + static_cast<std::ptrdiff_t>(at), n, c.values[types::kMillisecond].begin());
    auto appended = (*file)->append(c);
    ASSERT_TRUE(appended) << appended.error().text();
    // True for one slice only, the one that reaches the middle of the first chunk. With 262144
    // rows to a chunk the flush comes at row 132854, and the next slice of 265720 rows fills that
    // chunk, crosses its border and brings in the wide value.
    if (at < chunkRows / 2 && at + n >= chunkRows / 2) {
      ASSERT_TRUE((*file)->flush(1));
    }
  }
  ASSERT_TRUE((*file)->finish(ending(3, "t1", true)));

  auto [gotX, xSize] = read(path, "x");
  EXPECT_EQ(xSize, 8u);
  EXPECT_TRUE(gotX == x) << "x differs";
  auto [gotMs, msSize] = read(path, "millisecond_counter");
  EXPECT_EQ(msSize, 4u);
  EXPECT_TRUE(gotMs == ms) << "millisecond_counter differs";

  // The layout readers rely on: chunks in rows, and the filters of the compression.
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t set = H5Dopen2(f, "/entry/data/x", H5P_DEFAULT);
  const hid_t create = H5Dget_create_plist(set);
  hsize_t chunk = 0;
  EXPECT_EQ(H5Pget_chunk(create, 1, &chunk), 1);
  // Widening keeps the rows per chunk. The count was set by the 4-byte counter, so a chunk of x at
  // 8 bytes holds twice the bytes of a counter chunk before compression.
  EXPECT_EQ(chunk, chunkRows);
  std::vector<H5Z_filter_t> filters;
  std::vector<unsigned> options;
  for (int k = 0; k < H5Pget_nfilters(create); ++k) {
    unsigned flags = 0;
    // Goes in as the room in the vector and comes back as the number of values the filter has, so
    // it has to be set anew for each filter.
    std::size_t n = 8;
    std::vector<unsigned> values(n);
    filters.push_back(H5Pget_filter2(create, static_cast<unsigned>(k), &flags, &n, values.data(), 0, nullptr, nullptr));
    values.resize(n);
    // The options of all filters run together in pipeline order, so the last one belongs to the
    // last filter, which is how the deflate level is found below.
    options.insert(options.end(), values.begin(), values.end());
  }
  switch (compression) {
    case Compression::kBitshuffleLz4:
      EXPECT_THAT(filters, testing::ElementsAre(kBitshuffleFilter));
      ASSERT_EQ(options.size(), 5u);
      EXPECT_EQ(options[2], 8u);  // the element size, x's 64 bits after widening
      EXPECT_EQ(options[4], 2u);  // LZ4
      break;
    case Compression::kDeflate:
      EXPECT_THAT(filters, testing::ElementsAre(H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE));
      EXPECT_EQ(options.back(), 1u);  // the level
      break;
    case Compression::kNone:
      EXPECT_TRUE(filters.empty());
      break;
  }
  H5Pclose(create);
  H5Dclose(set);
  H5Fclose(f);
}

TEST_F(SeriesFileTest, CutShortSeriesHasNoCompleteMark) {
  const auto path = dir_ / "b.h5";
  {
    // The block ends the writer's life before the file is read.
    auto file = SeriesFile::create(path, info(1, "b.h5", 1'000'000'000, "t0"));
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(slice(types::bit(types::kMillisecond), {{0}, {1}})));
    ASSERT_TRUE((*file)->flush(1));
    // dropped without finish, as when the receiver stops mid-series
  }
  EXPECT_THAT(read(path, "millisecond_counter").first, testing::ElementsAre(0, 1));
  EXPECT_FALSE(hasAttribute(path, "complete"));
  EXPECT_TRUE(hasAttribute(path, "series_id"));
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  // A file that never reached finish must already say how it ended, so a reader can tell it from a
  // finished one.
  EXPECT_EQ(textAttribute(f, "/entry", "end_state"), "cut_short");
  H5Fclose(f);

  const auto path2 = dir_ / "c.h5";
  auto file = SeriesFile::create(path2, info(2, "c.h5", 1'000'000'000, "t0"));
  ASSERT_TRUE(file);
  // finish succeeds for an incomplete series too; only the mark is withheld.
  ASSERT_TRUE((*file)->finish(ending(1, "t1", false)));
  EXPECT_FALSE(hasAttribute(path2, "complete"));
  EXPECT_TRUE(read(path2, "millisecond_counter").first.empty());  // no events: the counter's empty dataset
}

// The names NeXus readers look for, and the series' end as recorded.
TEST_F(SeriesFileTest, RecordsTheSeriesInNexusNames) {
  const auto path = dir_ / "nexus.h5";
  auto i = info(7, "/nexus.h5", 5'000'000'000, "2026-01-01T00:00:00.000Z", Compression::kDeflate);
  i.programVersion = "1.2.3 (abc)";
  auto file = SeriesFile::create(path, i);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE((*file)->append(slice(
      types::bit(types::kChannel) | types::bit(types::kX) | types::bit(types::kT) | types::bit(types::kMillisecond),
      {{1, 2, 3, 4}})));
  ASSERT_TRUE((*file)->flush(1));
  // The complete mark and the state are set independently: this series counts as complete and
  // still records that it stopped early, with its reason and length.
  auto end = ending(1, "2026-01-01T00:00:01.650Z", true);
  end.state = "stopped_early";
  end.reason = "the series-end came 1.650 s after the series-start";
  end.seconds = 1.65;
  ASSERT_TRUE((*file)->finish(end));

  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  struct Text {
    const char* object;
    const char* name;
    const char* value;
  };
  for (const auto& t :
       {Text{"/", "NX_class", "NXroot"}, Text{"/", "default", "entry"}, Text{"/", "creator", "morv-receive"},
        Text{"/", "creator_version", "1.2.3 (abc)"}, Text{"/entry", "NX_class", "NXentry"},
        Text{"/entry", "default", "data"}, Text{"/entry", "end_state", "stopped_early"},
        Text{"/entry", "end_reason", "the series-end came 1.650 s after the series-start"},
        Text{"/entry/data", "NX_class", "NXdata"}, Text{"/entry/data", "signal", "t"}, Text{"/entry/data", "axes", "."},
        Text{"/entry/events", "NX_class", "NXevent_data"}, Text{"/entry/data/millisecond_counter", "units", "ms"},
        Text{"/entry/duration", "units", "s"}, Text{"/entry/program_name", "version", "1.2.3 (abc)"},
        Text{"/entry/program_name", "configuration", "-compression deflate"}}) {
    EXPECT_EQ(textAttribute(f, t.object, t.name), t.value) << t.object << " " << t.name;
  }
  EXPECT_THAT(textAttribute(f, "/entry/data/x", "long_name"), testing::HasSubstr("device units"));
  // Compared with 0 exactly, so an error, which is negative, does not pass as a missing attribute.
  EXPECT_EQ(H5Aexists_by_name(f, "/entry/data/x", "units", H5P_DEFAULT), 0);  // no unit the receiver knows
  EXPECT_EQ(fixedText(f, "/entry/start_time"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(fixedText(f, "/entry/end_time"), "2026-01-01T00:00:01.650Z");
  double seconds = 0;
  const hid_t duration = H5Dopen2(f, "/entry/duration", H5P_DEFAULT);
  EXPECT_GE(H5Dread(duration, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &seconds), 0);
  H5Dclose(duration);
  EXPECT_DOUBLE_EQ(seconds, 1.65);
  // The event view: soft links to the datasets themselves.
  for (const auto& [name, target] :
       {std::pair{"event_time_offset", "/entry/data/t"}, std::pair{"event_id", "/entry/data/channel"}}) {
    H5L_info_t link{};
    ASSERT_GE(H5Lget_info(f, fmt::format("/entry/events/{}", name).c_str(), &link, H5P_DEFAULT), 0) << name;
    EXPECT_EQ(link.type, H5L_TYPE_SOFT) << name;
    // The link's size includes its terminator, so the string holds one byte more than the path;
    // comparing through c_str() stops at that terminator.
    std::string value(link.u.val_size, '\0');
    H5Lget_val(f, fmt::format("/entry/events/{}", name).c_str(), value.data(), value.size(), H5P_DEFAULT);
    EXPECT_EQ(value.c_str(), std::string(target)) << name;
  }
  H5Fclose(f);
  EXPECT_THAT(read(path, "t").first, testing::ElementsAre(3));
}

TEST_F(SeriesFileTest, NeverReplacesAFile) {
  // The stream is a temporary, closed at the end of the statement, so its text is on disk before
  // create meets the name.
  std::ofstream(dir_ / "there.h5") << "earlier";
  // The link points at nothing. Following it would create elsewhere.h5, so create has to refuse
  // the link itself, and the last check confirms that no target appeared.
  fs::create_symlink(dir_ / "elsewhere.h5", dir_ / "link.h5");
  for (const char* name : {"there.h5", "link.h5"}) {
    auto file = SeriesFile::create(dir_ / name, info(1, name, 0, "t0"));
    ASSERT_FALSE(file) << name;
    EXPECT_THAT(file.error().text(), testing::HasSubstr("cannot create")) << name;
  }
  std::string kept;
  std::ifstream(dir_ / "there.h5") >> kept;
  EXPECT_EQ(kept, "earlier");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.h5"));
}

// Files of this process may not grow past `bytes` while it lives (SIGXFSZ ignored, so a write past
// it fails with EFBIG, as a full disk fails with ENOSPC).
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because its default action would end the process
  // at the first write past the limit.
  explicit FileSizeLimit(rlim_t bytes) : previous_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &was_);
    struct rlimit small = was_;
    // Only the soft limit is lowered. The hard one stays, so the destructor may raise the soft
    // limit again without privileges.
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    // Undone in reverse order: the limit goes back up before the old signal handling returns, so
    // the two are never in force together.
    setrlimit(RLIMIT_FSIZE, &was_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  struct rlimit was_{};
  void (*previous_)(int);
};

// Whatever point a full disk stops the file at, what is left reads as a whole: every dataset the
// same length, counted by event_count, each row one that was sent, no complete mark, and the
// disk's own reason in the failure.
TEST_F(SeriesFileTest, FullDiskLeavesEveryDatasetAtTheSameLengthOfRowsSent) {
  const types::FieldSet fields =
      types::bit(types::kChannel) | types::bit(types::kX) | types::bit(types::kT) | types::bit(types::kMillisecond);
  constexpr std::size_t kBatch = 50'000;
  constexpr std::size_t kBatches = 40;
  // A fixed seed gives the same rows in every run.
  std::mt19937_64 rng(5);
  std::vector<std::vector<std::uint64_t>> sent(types::kFieldCount);
  for (std::size_t r = 0; r < kBatch * kBatches; ++r) {
    // Every value sent is at least 1, so rows left as zeros in a dataset cannot pass for rows that
    // were sent.
    sent[types::kChannel].push_back(1 + rng() % 8);
    sent[types::kX].push_back(1 + rng() % 16383);
    // Nearly 32 random bits that no compression can shrink: 2,000,000 rows need almost 8 MB for t
    // alone, far more than the largest limit of 3 MiB, so each run is sure to fail. The values
    // stay below 2^32 and need no widening.
    sent[types::kT].push_back(1 + rng() % 4'000'000'000u);
    sent[types::kMillisecond].push_back(1 + r / 1000);
  }
  // Limits from one that leaves no room for even the first chunk to some that stop it midway.
  for (rlim_t limit : {rlim_t{1} << 20, rlim_t{3} << 19, rlim_t{2} << 20, rlim_t{3} << 20}) {
    const auto path = dir_ / fmt::format("full-{}.h5", limit);
    // Starts as success, which the loop condition relies on; the first failure ends the loop and
    // is kept.
    base::Status failure;
    {
      auto file = SeriesFile::create(path, info(1, "full.h5", 60'000'000'000, "t0"));
      ASSERT_TRUE(file) << file.error().text();
      // Set after create, so the failure falls among the rows and not in setting up the file.
      // Being declared after the file it is also destroyed first: finish runs under the limit, the
      // file's destructor without it.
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
      // Asks for a complete series after a write has failed: finish must refuse and give the first
      // failure again, not a later one that follows from it.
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
      // Compares only as many rows as the file kept, so they must be the first ones sent, in
      // order. An empty dataset passes here, which is why the largest limit is checked below for
      // having kept some.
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
    // The limit ends with this block, so the second create runs without it.
    FileSizeLimit tiny(4096);
    auto file = SeriesFile::create(path, info(1, "nothing.h5", 0, "t0"));
    ASSERT_FALSE(file);
    EXPECT_THAT(file.error().text(), testing::HasSubstr("File too large"));
  }
  // symlink_status looks at the name itself, so even a dangling link left there would count as
  // something left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // create refuses a name that is taken, so its success shows the name is free again.
  auto again = SeriesFile::create(path, info(2, "nothing.h5", 0, "t0"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE((*again)->finish(ending(0, "t1", true)));
}

// Chunks are about a mebibyte of the widest field, whatever its width.
TEST_F(SeriesFileTest, ChunksAreSizedInBytesOfTheWidestField) {
  struct Case {
    types::Field wide;
    std::uint64_t value;
    std::size_t rows;
  };
  // The counter goes into every file at 4 bytes and is the widest field beside x; 2^40 needs 8
  // bytes, which halves the rows against the 4-byte case.
  for (const auto& c : std::vector<Case>{{types::kTimeData, 1ull << 40, SeriesFile::kChunkBytes / 8},
                                         {types::kT, 1u << 20, SeriesFile::kChunkBytes / 4},
                                         {types::kX, 1000, SeriesFile::kMaxChunkRows}}) {
    const auto path = dir_ / fmt::format("chunks-{}.h5", types::kFieldNames[c.wide]);
    auto file = SeriesFile::create(path, info(1, "c.h5", 1'000'000'000, "t0"));
    ASSERT_TRUE(file);
    // The wide field's value comes first in each row, which is right only while all three fields
    // have lower numbers than the counter. The 0 in the second row shows that a small value shares
    // the wide type unchanged.
    ASSERT_TRUE((*file)->append(slice(types::bit(c.wide) | types::bit(types::kMillisecond), {{c.value, 1}, {0, 2}})));
    ASSERT_TRUE((*file)->flush(1));
    EXPECT_EQ((*file)->chunkRows(), c.rows) << types::kFieldNames[c.wide];
    ASSERT_TRUE((*file)->finish(ending(1, "t1", true)));
    EXPECT_THAT(read(path, std::string(types::kFieldNames[c.wide])).first, testing::ElementsAre(c.value, 0));
  }
}

}  // namespace
}  // namespace nexus
