#pragma once
// The fixture of the series file's tests: series records, events as columns, readers of what a
// file holds through the HDF5 library, and a limit on file sizes that stands for a full disk.

#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/held_folder.h"
#include "nexus/series_file.h"
#include "testkit/scratch_directory.h"

namespace nexus {

// Files of this process may not grow past `bytes` while it lives (SIGXFSZ ignored, so a write past
// it fails with EFBIG, as a full disk fails with ENOSPC).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previous_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &was_);
    struct rlimit small = was_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &was_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  struct rlimit was_{};
  void (*previous_)(int);
};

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
  static SeriesEnd ending(std::int64_t batches, std::string end, bool complete) {
    SeriesEnd e;
    e.batches = batches;
    e.endTime = std::move(end);
    e.complete = complete;
    return e;
  }

  static types::Columns slice(types::FieldSet fields, const std::vector<std::vector<std::uint64_t>>& rows) {
    types::Columns c(rows.size());
    c.fields = fields;
    c.size = rows.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::size_t k = 0;
      for (int f = 0; f < types::kFieldCount; ++f) {
        if (types::has(fields, static_cast<types::Field>(f))) c.values[static_cast<std::size_t>(f)][r] = rows[r][k++];
      }
    }
    return c;
  }

  // Makes the file at `path` as the receiver does: in its folder, held open.
  static base::Result<std::unique_ptr<SeriesFile>> create(const std::filesystem::path& path, const SeriesInfo& i,
                                                          const std::function<void()>& afterMade = {}) {
    auto folder = base::openFolder(path.parent_path());
    if (!folder) return std::unexpected(folder.error());
    return SeriesFile::create(*folder, path.filename().string(), i, afterMade);
  }

  // Reads a dataset back: its values and the size of its stored type.
  std::pair<std::vector<std::uint64_t>, std::size_t> read(const std::filesystem::path& path, const std::string& name) {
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

  std::int64_t integerAttribute(const std::filesystem::path& path, const char* name) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t attribute = H5Aopen_by_name(file, "/entry", name, H5P_DEFAULT, H5P_DEFAULT);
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
    return value.substr(0, value.find('\0'));
  }

  bool hasAttribute(const std::filesystem::path& path, const char* name) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const bool yes = H5Aexists_by_name(file, "/entry", name, H5P_DEFAULT) > 0;
    H5Fclose(file);
    return yes;
  }

  // Writes and reads back one file of `compression` (series_file_layout_test.cpp).
  void chunksReadBack(Compression compression);

  testkit::ScratchDirectory scratch_{"morv-series-file"};
  const std::filesystem::path dir_ = scratch_.path();
};

}  // namespace nexus
