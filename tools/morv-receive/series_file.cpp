#include "morv-receive/series_file.h"

#include <fmt/format.h>
#include <hdf5.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "morv-receive/chunk_packer.h"

namespace receive {
namespace {

constexpr hsize_t kChunkLength = SeriesFile::kChunkRows;  // in the library's own size type
constexpr int kDeflateLevel = 1;

// One HDF5 identifier, closed with the function that fits its kind.
class Hid {
 public:
  Hid() = default;
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Hid(Hid&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)), close_(o.close_) {}
  Hid& operator=(Hid&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, H5I_INVALID_HID);
      close_ = o.close_;
    }
    return *this;
  }
  ~Hid() { reset(); }
  // Closes now; false when the library reported a failure (for a file: its last writes).
  bool reset() {
    const bool ok = id_ < 0 || close_(id_) >= 0;
    id_ = H5I_INVALID_HID;
    return ok;
  }
  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

// The library would print its own error stack on standard error; its failures are reported here.
// The setting is per thread where the library is built thread-safe (as Debian's is), and files
// are written on another thread than the one that makes them.
//
// A file whose close failed (its last writes did not fit on the disk) stays half closed in the
// library, and the library's own clean-up at exit closes it again and crashes. Every file is
// closed here, so that clean-up is switched off; it can only be, before the library's first use.
void quietLibrary() {
  static const bool atExit = [] { return H5dont_atexit() >= 0; }();
  thread_local const bool once = [] { return H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0; }();
  (void)atExit;
  (void)once;
}

int bitsFor(std::uint64_t max) {
  if (max <= 0xFF) return 8;
  if (max <= 0xFFFF) return 16;
  if (max <= 0xFFFFFFFF) return 32;
  return 64;
}

hid_t fileType(int bits) {
  switch (bits) {
    case 8:
      return H5T_STD_U8LE;
    case 16:
      return H5T_STD_U16LE;
    case 32:
      return H5T_STD_U32LE;
    default:
      return H5T_STD_U64LE;
  }
}

base::Status writeAttribute(hid_t at, const char* name, hid_t type, const void* value) {
  Hid space(H5Screate(H5S_SCALAR), H5Sclose);
  if (H5Aexists(at, name) > 0) H5Adelete(at, name);
  Hid attribute(H5Acreate2(at, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  if (!attribute || H5Awrite(attribute.get(), type, value) < 0) {
    return base::fail(fmt::format("cannot write the attribute {}", name));
  }
  return {};
}

base::Status writeInteger(hid_t at, const char* name, std::int64_t value) {
  return writeAttribute(at, name, H5T_NATIVE_INT64, &value);
}

base::Status writeText(hid_t at, const char* name, const std::string& value) {
  Hid type(H5Tcopy(H5T_C_S1), H5Tclose);
  if (!type || H5Tset_size(type.get(), H5T_VARIABLE) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) {
    return base::fail("cannot make a string type");
  }
  const char* text = value.c_str();
  return writeAttribute(at, name, type.get(), &text);
}

Hid makeGroup(hid_t at, const char* name, const char* nxClass) {
  Hid group(H5Gcreate2(at, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  if (group && !writeText(group.get(), "NX_class", nxClass)) return {};
  return group;
}

}  // namespace

struct SeriesFile::Handles {
  Hid file;
  Hid entry;
  Hid data;
  std::array<Hid, kFieldCount> sets;
  std::array<int, kFieldCount> bits{};  // width each dataset stores; 0 while it does not exist
  Columns gathered;                     // the rows of the chunk being filled
  ChunkPacker packer{kChunkLength, kDeflateLevel};
};

SeriesFile::SeriesFile(std::filesystem::path path, std::unique_ptr<Handles> handles, std::int64_t exposureNanoseconds)
    : path_(std::move(path)), h_(std::move(handles)), exposureNanoseconds_(exposureNanoseconds) {}

SeriesFile::~SeriesFile() = default;

base::Result<std::unique_ptr<SeriesFile>> SeriesFile::create(const std::filesystem::path& path,
                                                             const SeriesInfo& info) {
  quietLibrary();
  auto h = std::make_unique<Handles>();
  // Exclusive creation: the library refuses a path where anything exists, a symbolic link too.
  h->file = Hid(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
  if (!h->file) return base::fail(fmt::format("cannot create {} (does it exist already?)", path.string()));
  if (!writeText(h->file.get(), "NX_class", "NXroot")) return base::fail("cannot write the file's attributes");
  h->entry = makeGroup(h->file.get(), "entry", "NXentry");
  if (h->entry) h->data = makeGroup(h->entry.get(), "data", "NXdata");
  if (!h->data) return base::fail(fmt::format("cannot make the groups of {}", path.string()));
  const hid_t e = h->entry.get();
  for (auto s : {writeInteger(e, "series_id", info.seriesID), writeText(e, "file_name", info.filename),
                 writeInteger(e, "exposure_time_ns", info.exposureNanoseconds),
                 writeText(e, "receiver_start_time", info.receiverStart)}) {
    if (!s) return base::fail(fmt::format("cannot describe the series in {}", path.string()), s.error());
  }
  if (H5Fflush(h->file.get(), H5F_SCOPE_LOCAL) < 0) return base::fail(fmt::format("cannot write {}", path.string()));
  return std::unique_ptr<SeriesFile>(new SeriesFile(path, std::move(h), info.exposureNanoseconds));
}

base::Status SeriesFile::createDataset(Field f, int bits) {
  const char* name = kFieldNames[static_cast<std::size_t>(f)].data();
  const hsize_t rows = rows_;
  const hsize_t unlimited = H5S_UNLIMITED;
  Hid space(H5Screate_simple(1, &rows, &unlimited), H5Sclose);
  Hid create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  Hid access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  // Chunks are written packed; the cache only serves copying into a wider dataset.
  if (!space || !create || !access || H5Pset_chunk(create.get(), 1, &kChunkLength) < 0 ||
      H5Pset_shuffle(create.get()) < 0 || H5Pset_deflate(create.get(), kDeflateLevel) < 0 ||
      H5Pset_chunk_cache(access.get(), 521, 4 * kChunkLength * 8, 1.0) < 0) {
    return base::fail(fmt::format("cannot set up the dataset {}", name));
  }
  auto i = static_cast<std::size_t>(f);
  h_->sets[i] = Hid(
      H5Dcreate2(h_->data.get(), name, fileType(bits), space.get(), H5P_DEFAULT, create.get(), access.get()), H5Dclose);
  if (!h_->sets[i]) return base::fail(fmt::format("cannot create the dataset {}", name));
  h_->bits[i] = bits;
  return {};
}

// Values wider than the first chunk's arrived: the chunks written whole are copied into a wider
// dataset. This happens at most three times per field and only when the first chunk (or the part
// of it written by a flush) did not span the field.
base::Status SeriesFile::widen(Field f, int bits) {
  const auto i = static_cast<std::size_t>(f);
  const std::string name(kFieldNames[i]);
  Hid old = std::move(h_->sets[i]);
  const std::string oldName = name + ".narrow";
  if (H5Lmove(h_->data.get(), name.c_str(), h_->data.get(), oldName.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0) {
    return base::fail(fmt::format("cannot widen the dataset {}", name));
  }
  if (auto s = createDataset(f, bits); !s) return s;
  std::vector<std::uint64_t> values;
  for (hsize_t at = 0; at < rows_; at += kChunkLength) {
    const hsize_t n = std::min(kChunkLength, rows_ - at);
    values.resize(n);
    Hid memory(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Hid from(H5Dget_space(old.get()), H5Sclose);
    Hid to(H5Dget_space(h_->sets[i].get()), H5Sclose);
    if (H5Sselect_hyperslab(from.get(), H5S_SELECT_SET, &at, nullptr, &n, nullptr) < 0 ||
        H5Sselect_hyperslab(to.get(), H5S_SELECT_SET, &at, nullptr, &n, nullptr) < 0 ||
        H5Dread(old.get(), H5T_NATIVE_UINT64, memory.get(), from.get(), H5P_DEFAULT, values.data()) < 0 ||
        H5Dwrite(h_->sets[i].get(), H5T_NATIVE_UINT64, memory.get(), to.get(), H5P_DEFAULT, values.data()) < 0) {
      return base::fail(fmt::format("cannot copy the dataset {} into a wider one", name));
    }
  }
  // Later chunks are written past the cache: what the copy left there goes to the file first.
  if (H5Dflush(h_->sets[i].get()) < 0) return base::fail(fmt::format("cannot write the widened dataset {}", name));
  old.reset();
  if (H5Ldelete(h_->data.get(), oldName.c_str(), H5P_DEFAULT) < 0) {
    return base::fail(fmt::format("cannot remove the narrow copy of {}", name));
  }
  return {};
}

base::Status SeriesFile::append(const Columns& events) {
  quietLibrary();
  auto& g = h_->gathered;
  // Only the fields the events carry take memory.
  for (int fi = 0; fi < kFieldCount; ++fi) {
    auto& column = g.values[static_cast<std::size_t>(fi)];
    if (has(events.fields, static_cast<Field>(fi)) && column.size() < SeriesFile::kChunkRows) {
      column.resize(SeriesFile::kChunkRows);
    }
  }
  for (std::size_t from = 0; from < events.size;) {
    const std::size_t n = std::min(events.size - from, SeriesFile::kChunkRows - g.size);
    for (int fi = 0; fi < kFieldCount; ++fi) {
      const auto i = static_cast<std::size_t>(fi);
      if (has(events.fields, static_cast<Field>(fi))) {
        std::memcpy(g.values[i].data() + g.size, events.values[i].data() + from, n * sizeof(std::uint64_t));
      }
    }
    g.fields = events.fields;
    g.size += n;
    from += n;
    if (g.size == SeriesFile::kChunkRows) {
      if (auto s = writeChunk(); !s) return s;
      rows_ += g.size;
      g.size = 0;
    }
  }
  return {};
}

// Writes the gathered rows as the chunk at rows_, each dataset made or widened first as its
// values need; a chunk written before in part is replaced.
base::Status SeriesFile::writeChunk() {
  const auto& g = h_->gathered;
  if (g.size == 0) return {};
  for (int fi = 0; fi < kFieldCount; ++fi) {
    const auto f = static_cast<Field>(fi);
    if (!has(g.fields, f)) continue;
    const auto i = static_cast<std::size_t>(fi);
    const std::uint64_t* values = g.values[i].data();
    int bits = bitsFor(*std::max_element(values, values + g.size));
    if (h_->bits[i] == 0) {
      // The counter grows through the series: room for the whole exposure from the start.
      if (f == kMillisecond)
        bits = std::max(bits, bitsFor(static_cast<std::uint64_t>(exposureNanoseconds_ / 1000000) + 1000));
      if (auto s = createDataset(f, bits); !s) return s;
    } else if (bits > h_->bits[i]) {
      if (auto s = widen(f, bits); !s) return s;
    }
    auto packed = h_->packer.pack(values, g.size, h_->bits[i] / 8);
    if (!packed) return base::fail(fmt::format("cannot pack the dataset {}", kFieldNames[i]), packed.error());
    const hid_t set = h_->sets[i].get();
    const hsize_t at = rows_;
    const hsize_t total = rows_ + g.size;
    hsize_t extent = 0;
    {
      Hid space(H5Dget_space(set), H5Sclose);
      if (!space || H5Sget_simple_extent_dims(space.get(), &extent, nullptr) < 0) {
        return base::fail(fmt::format("cannot read the length of the dataset {}", kFieldNames[i]));
      }
    }
    if (total > extent && H5Dset_extent(set, &total) < 0) {
      return base::fail(fmt::format("cannot extend the dataset {}", kFieldNames[i]));
    }
    if (H5Dwrite_chunk(set, H5P_DEFAULT, 0, &at, (*packed)->size(), (*packed)->data()) < 0) {
      return base::fail(fmt::format("cannot write to the dataset {} of {}", kFieldNames[i], path_.string()));
    }
  }
  return {};
}

base::Status SeriesFile::flush() {
  quietLibrary();
  if (auto s = writeChunk(); !s) return s;
  if (H5Fflush(h_->file.get(), H5F_SCOPE_LOCAL) < 0) return base::fail(fmt::format("cannot write {}", path_.string()));
  return {};
}

base::Status SeriesFile::finish(const SeriesEnd& end) {
  quietLibrary();
  if (auto s = writeChunk(); !s) return s;
  // A series without events still has its counter's (empty) dataset, so readers find the layout.
  if (h_->bits[kMillisecond] == 0) {
    const auto bits = bitsFor(static_cast<std::uint64_t>(exposureNanoseconds_ / 1000000) + 1000);
    if (auto s = createDataset(kMillisecond, bits); !s) return s;
  }
  const hid_t e = h_->entry.get();
  for (auto s : {writeInteger(e, "batch_count", end.batches), writeInteger(e, "event_count", end.events),
                 writeText(e, "receiver_end_time", end.receiverEnd)}) {
    if (!s) return base::fail(fmt::format("cannot finish {}", path_.string()), s.error());
  }
  if (end.complete) {
    const std::uint8_t yes = 1;
    if (auto s = writeAttribute(e, "complete", H5T_NATIVE_UINT8, &yes); !s) {
      return base::fail(fmt::format("cannot finish {}", path_.string()), s.error());
    }
  }
  for (auto& set : h_->sets) set.reset();
  h_->data.reset();
  h_->entry.reset();
  if (!h_->file.reset()) return base::fail(fmt::format("cannot close {}", path_.string()));
  return {};
}

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace receive
