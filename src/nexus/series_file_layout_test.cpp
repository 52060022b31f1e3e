// What a series file holds, as readers find it: each field's dataset of its own type, widened
// only past it; chunks sized in bytes and read back through each compression's filters; the
// series recorded in NeXus' names.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "nexus/series_file_test.h"
#include "types/event_fields.h"

namespace nexus {

void SeriesFileTest::chunksReadBack(Compression compression) {
  const auto path = dir_ / fmt::format("chunks-{}.h5", compressionName(compression));
  auto file = create(path, info(4, "/chunks.h5", 100'000'000'000, "t0", compression));
  ASSERT_TRUE(file) << file.error().text();
  // x of 16 bits and the counter of 32: chunks of 1 MiB of the counter, at most kMaxChunkRows.
  const std::size_t chunkRows = std::min(SeriesFile::kMaxChunkRows, SeriesFile::kChunkBytes / 4);
  const std::size_t rows = 2 * chunkRows + 12345;
  const std::size_t wide = chunkRows + 777;  // in the second chunk
  std::vector<std::uint64_t> x(rows), ms(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    x[i] = (i * 7919) % 16384;
    ms[i] = i / 5000;
  }
  x[wide] = 1'099'511'627'776;  // 2^40: the first chunk went out as 16 bits
  const types::FieldSet fields = types::bit(types::kX) | types::bit(types::kMillisecond);
  for (std::size_t at = 0, n = 1; at < rows; at += n, n = n * 3 + 1) {
    n = std::min(n, rows - at);
    types::Columns c(n);
    c.fields = fields;
    c.size = n;
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(at), n, c.values[types::kX].begin());
    std::copy_n(ms.begin() + static_cast<std::ptrdiff_t>(at), n, c.values[types::kMillisecond].begin());
    auto appended = (*file)->append(c);
    ASSERT_TRUE(appended) << appended.error().text();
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
  EXPECT_EQ(chunk, chunkRows);
  std::vector<H5Z_filter_t> filters;
  std::vector<unsigned> options;
  for (int k = 0; k < H5Pget_nfilters(create); ++k) {
    unsigned flags = 0;
    std::size_t n = 8;
    std::vector<unsigned> values(n);
    filters.push_back(H5Pget_filter2(create, static_cast<unsigned>(k), &flags, &n, values.data(), 0, nullptr, nullptr));
    values.resize(n);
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

namespace {

TEST_F(SeriesFileTest, StoresEachFieldAsItsTypeAndWidensOnlyPastIt) {
  const auto path = dir_ / "a.h5";
  auto file = create(path, info(3, "/a.h5", 2'000'000'000, "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(file) << file.error().text();
  const types::FieldSet fields = types::bit(types::kChannel) | types::bit(types::kX) | types::bit(types::kMillisecond);
  // Each field has its own type whatever its values; x outgrows its 16 bits: the dataset is made
  // again at 64, values kept.
  ASSERT_TRUE((*file)->append(slice(fields, {{3, 200, 0}, {15, 100, 1}})));
  ASSERT_TRUE((*file)->flush(1));
  ASSERT_TRUE((*file)->append(slice(fields, {{0, 70000, 2}})));
  auto flushed = (*file)->flush(2);
  ASSERT_TRUE(flushed) << flushed.error().text();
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
    chunksReadBack(compression);
  }
}

// The stored chunks of every dataset of a file, byte for byte.
std::vector<std::vector<std::byte>> storedChunks(const std::filesystem::path& path, types::FieldSet fields) {
  std::vector<std::vector<std::byte>> chunks;
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  for (int f = 0; f < types::kFieldCount; ++f) {
    if (!types::has(fields, static_cast<types::Field>(f))) continue;
    const std::string name = "/entry/data/" + std::string(types::kFieldNames[static_cast<std::size_t>(f)]);
    const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    hsize_t count = 0;
    EXPECT_GE(H5Dget_num_chunks(set, space, &count), 0) << name;
    for (hsize_t k = 0; k < count; ++k) {
      hsize_t offset = 0;
      unsigned mask = 0;
      haddr_t address = 0;
      hsize_t size = 0;
      EXPECT_GE(H5Dget_chunk_info(set, space, k, &offset, &mask, &address, &size), 0) << name;
      std::vector<std::byte> bytes(size);
      std::uint32_t filters = 0;
      EXPECT_GE(H5Dread_chunk(set, H5P_DEFAULT, &offset, &filters, bytes.data()), 0) << name;
      chunks.push_back(std::move(bytes));
    }
    H5Sclose(space);
    H5Dclose(set);
  }
  H5Fclose(file);
  return chunks;
}

// However many threads pack a chunk's fields beside the writer (morv-receive sizes them for its
// CPUs, none on two), every chunk is stored the same.
TEST_F(SeriesFileTest, ChunksAreStoredTheSameWhateverThreadsPackThem) {
  const types::FieldSet fields =
      types::bit(types::kChannel) | types::bit(types::kX) | types::bit(types::kT) | types::bit(types::kMillisecond);
  const std::size_t rows = 2 * SeriesFile::kMaxChunkRows + 4321;
  types::Columns c(rows);
  c.fields = fields;
  c.size = rows;
  for (std::size_t i = 0; i < rows; ++i) {
    c.values[types::kChannel][i] = i % 16;
    c.values[types::kX][i] = (i * 7919) % 16384;
    c.values[types::kT][i] = (i * 104729) % 16'777'216;
    c.values[types::kMillisecond][i] = i / 5000;
  }
  for (auto compression : {Compression::kBitshuffleLz4, Compression::kDeflate, Compression::kNone}) {
    SCOPED_TRACE(compressionName(compression));
    std::vector<std::vector<std::vector<std::byte>>> stored;
    for (const std::size_t helpers : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      const auto path = dir_ / fmt::format("helpers-{}-{}.h5", compressionName(compression), helpers);
      auto i = info(5, "/helpers.h5", 1'000'000'000, "t0", compression);
      i.packHelpers = helpers;
      auto file = create(path, i);
      ASSERT_TRUE(file) << file.error().text();
      ASSERT_TRUE((*file)->append(c));
      ASSERT_TRUE((*file)->flush(1));
      ASSERT_TRUE((*file)->finish(ending(1, "t1", true)));
      stored.push_back(storedChunks(path, fields));
      EXPECT_EQ(stored.back().size(), 4u * 3u) << helpers << " helpers";
    }
    EXPECT_TRUE(stored[0] == stored[1]) << "one helper";
    EXPECT_TRUE(stored[0] == stored[2]) << "three helpers";
  }
}

// Every field's dataset as the table of fields describes it: the field's own width for values
// within it, its long name, and a unit only where the table knows one.
TEST_F(SeriesFileTest, DescribesEachFieldAsTheTableOfFieldsDoes) {
  const auto path = dir_ / "fields.h5";
  auto file = create(path, info(5, "/fields.h5", 1'000'000'000, "t0"));
  ASSERT_TRUE(file) << file.error().text();
  const auto all = static_cast<types::FieldSet>((1u << types::kFieldCount) - 1);
  ASSERT_TRUE((*file)->append(slice(all, {std::vector<std::uint64_t>(types::kFieldCount, 1)})));
  ASSERT_TRUE((*file)->finish(ending(1, "t1", true)));

  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  for (const auto& field : types::kFields) {
    const auto set = fmt::format("/entry/data/{}", field.key);
    EXPECT_EQ(textAttribute(f, set.c_str(), "long_name"), field.longName) << field.key;
    if (field.unit.empty()) {
      EXPECT_EQ(H5Aexists_by_name(f, set.c_str(), "units", H5P_DEFAULT), 0) << field.key;
    } else {
      EXPECT_EQ(textAttribute(f, set.c_str(), "units"), field.unit) << field.key;
    }
  }
  H5Fclose(f);
  for (const auto& field : types::kFields) {
    auto [values, size] = read(path, std::string(field.key));
    EXPECT_THAT(values, testing::ElementsAre(1)) << field.key;
    EXPECT_EQ(size, static_cast<std::size_t>(field.storedBits / 8)) << field.key;
  }
}

// The names NeXus readers look for, and the series' end as recorded.
TEST_F(SeriesFileTest, RecordsTheSeriesInNexusNames) {
  const auto path = dir_ / "nexus.h5";
  auto i = info(7, "/nexus.h5", 5'000'000'000, "2026-01-01T00:00:00.000Z", Compression::kDeflate);
  i.programVersion = "1.2.3 (abc)";
  auto file = create(path, i);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE((*file)->append(slice(
      types::bit(types::kChannel) | types::bit(types::kX) | types::bit(types::kT) | types::bit(types::kMillisecond),
      {{1, 2, 3, 4}})));
  ASSERT_TRUE((*file)->flush(1));
  auto end = ending(1, "2026-01-01T00:00:01.650Z", true);
  end.state = "stopped_early";
  end.reason = "the series-end came 1.650 s after the series-start";
  end.seconds = 1.65;
  end.account = types::SeriesAccount{
      .seriesID = 7, .batches = 1, .events = 5, .notDelivered = 1, .ended = "stopped", .error = "a \"quoted\" cause"};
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
        Text{"/entry", "service_account",
             R"({"batches":1,"ended":"stopped","error":"a \"quoted\" cause","events":5,"not_delivered":1})"},
        Text{"/entry/data", "NX_class", "NXdata"}, Text{"/entry/data", "signal", "t"}, Text{"/entry/data", "axes", "."},
        Text{"/entry/events", "NX_class", "NXevent_data"}, Text{"/entry/data/millisecond_counter", "units", "ms"},
        Text{"/entry/duration", "units", "s"}, Text{"/entry/program_name", "version", "1.2.3 (abc)"},
        Text{"/entry/program_name", "configuration", "-compression deflate"}}) {
    EXPECT_EQ(textAttribute(f, t.object, t.name), t.value) << t.object << " " << t.name;
  }
  EXPECT_THAT(textAttribute(f, "/entry/data/x", "long_name"), testing::HasSubstr("device units"));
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
    std::string value(link.u.val_size, '\0');
    H5Lget_val(f, fmt::format("/entry/events/{}", name).c_str(), value.data(), value.size(), H5P_DEFAULT);
    EXPECT_EQ(value.c_str(), std::string(target)) << name;
  }
  H5Fclose(f);
  EXPECT_THAT(read(path, "t").first, testing::ElementsAre(3));
}

// Chunks are about a mebibyte of the widest field, whatever its width.
TEST_F(SeriesFileTest, ChunksAreSizedInBytesOfTheWidestField) {
  struct Case {
    types::Field wide;
    std::uint64_t value;
    std::size_t rows;
  };
  for (const auto& c : std::vector<Case>{{types::kTimeData, 1ull << 40, SeriesFile::kChunkBytes / 8},
                                         {types::kT, 1u << 20, SeriesFile::kChunkBytes / 4},
                                         {types::kX, 1000, SeriesFile::kMaxChunkRows}}) {
    const auto path = dir_ / fmt::format("chunks-{}.h5", types::kFieldNames[c.wide]);
    auto file = create(path, info(1, "c.h5", 1'000'000'000, "t0"));
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(slice(types::bit(c.wide) | types::bit(types::kMillisecond), {{c.value, 1}, {0, 2}})));
    ASSERT_TRUE((*file)->flush(1));
    EXPECT_EQ((*file)->chunkRows(), c.rows) << types::kFieldNames[c.wide];
    ASSERT_TRUE((*file)->finish(ending(1, "t1", true)));
    EXPECT_THAT(read(path, std::string(types::kFieldNames[c.wide])).first, testing::ElementsAre(c.value, 0));
  }
}

}  // namespace
}  // namespace nexus
