#include "nexus/series_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/work_pool.h"
#include "nexus/chunk_packer.h"
#include "nexus/hdf5_objects.h"
#include "nexus/nexus_record.h"
#include "types/event_fields.h"

namespace nexus {
namespace {

constexpr int kLockAttempts = 100;

// Threads that pack a chunk's fields beside the writer's own.
constexpr std::size_t kPackHelpers = 3;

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

}  // namespace

struct SeriesFile::Handles {
  int fd = -1;  // the descriptor that made the file: room on the disk is claimed through it
  Hid file;
  Hid entry;
  Hid data;
  std::array<Hid, types::kFieldCount> sets;
  std::array<int, types::kFieldCount> bits{};  // width each dataset stores; 0 while it does not exist
  types::Columns gathered;                     // the rows of the chunk being filled
  // One per field, made with the datasets for their rows per chunk, and the threads that pack
  // beside the writer's (none for uncompressed chunks).
  std::array<std::unique_ptr<ChunkPacker>, types::kFieldCount> packers;
  std::unique_ptr<base::WorkPool> pool;
  std::array<std::vector<std::byte>, types::kFieldCount> packed;
  // The chunk written last, in part or whole: a chunk written again at the same size would be
  // overwritten in place, where a reader or a crash could meet it half written.
  std::uint64_t storedAt = 0;
  std::array<std::size_t, types::kFieldCount> storedSize{};
  std::uint64_t reservedTo = 0;  // the disk holds blocks for the file up to here
  std::optional<base::Error> failure;
};

namespace {

// The width a field's dataset needs for `values`: the field's own, or 64 bits for a value beyond it.
int storedBits(types::Field f, const std::uint64_t* values, std::size_t n) {
  const int own = types::kFields[static_cast<std::size_t>(f)].storedBits;
  return bitsFor(*std::max_element(values, values + n)) > own ? 64 : own;
}

// Rows per chunk when the widest field is `bits` wide: its chunk is about kChunkBytes.
std::size_t rowsPerChunk(int bits) {
  return std::min(SeriesFile::kMaxChunkRows, SeriesFile::kChunkBytes / static_cast<std::size_t>(bits / 8));
}

}  // namespace

SeriesFile::SeriesFile(std::filesystem::path path, std::unique_ptr<Handles> handles, Compression compression)
    : path_(std::move(path)), h_(std::move(handles)), compression_(compression) {}

SeriesFile::~SeriesFile() {
  if (!closed_) {
    (void)close({batches_, utcNow(), false, "cut_short", "the file was closed before the series ended", 0});
  }
}

base::Result<std::unique_ptr<SeriesFile>> SeriesFile::create(const std::filesystem::path& path,
                                                             const SeriesInfo& info) {
  quietLibrary();
  // Made here rather than by the library, so that a refusal names its reason and whatever is
  // left after a failure is known to be this file's own.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(fmt::format("cannot create {}: {}", path.string(), base::errnoText(errno)));
  auto h = std::make_unique<Handles>();
  h->fd = fd;
  h->gathered = types::Columns(0);
  std::unique_ptr<SeriesFile> file(new SeriesFile(path, std::move(h), info.compression));
  auto undo = [&](base::Error error) -> base::Result<std::unique_ptr<SeriesFile>> {
    auto& hh = *file->h_;
    hh.entry.reset();
    hh.data.reset();
    hh.file.reset();
    ::unlink(path.c_str());
    ::close(hh.fd);
    file->closed_ = true;
    return std::unexpected(std::move(error));
  };
  auto& hh = *file->h_;
  // The newest format: single-writer mode needs it, and its chunk index suits appending.
  Hid access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (!access || H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0) {
    return undo(base::Error("cannot set up the file's access"));
  }
  // A reader that waits for the file (h5py polling for it) takes the library's lock on it for a
  // moment when it finds it still empty: the library's own lock then fails at once (EAGAIN), so
  // it is tried again, for a second at most.
  for (int attempt = 0;; ++attempt) {
    hh.file = Hid(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()), H5Fclose);
    if (hh.file) break;
    auto error = libraryError(fmt::format("cannot create {}", path.string()));
    if (attempt >= kLockAttempts || !error.text().ends_with(base::errnoText(EAGAIN))) return undo(std::move(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The name was free a moment ago; the file the library opened must be the one made above.
  void* handle = nullptr;
  struct stat mine{};
  struct stat its{};
  if (H5Fget_vfd_handle(hh.file.get(), access.get(), &handle) < 0 || handle == nullptr || ::fstat(fd, &mine) != 0 ||
      ::fstat(*static_cast<int*>(handle), &its) != 0 || mine.st_ino != its.st_ino || mine.st_dev != its.st_dev) {
    return undo(base::Error(fmt::format("cannot create {}: it was replaced while it was made", path.string())));
  }
  if (auto s = file->reserve(0); !s) return undo(s.error());
  if (auto s = describeSeries(hh.file.get(), path.string(), info, hh.entry, hh.data); !s) {
    return undo(base::Error::wrap(fmt::format("cannot describe the series in {}", path.string()), s.error()));
  }
  if (H5Fflush(hh.file.get(), H5F_SCOPE_LOCAL) < 0) {
    return undo(libraryError(fmt::format("cannot write {}", path.string())));
  }
  return file;
}

// Claims blocks on the disk for `bytes` more and the closing room after them, past what the file
// takes now, so that the writes that follow cannot fail for want of space. The file's size does
// not change; a process limit on file sizes is checked as the kernel would check it.
base::Status SeriesFile::reserve(std::uint64_t bytes) {
  haddr_t eoa = 0;
  struct stat st{};
  if (H5Fget_eoa(h_->file.get(), &eoa) < 0 || ::fstat(h_->fd, &st) != 0) {
    return base::fail(fmt::format("cannot find the end of {}", path_.string()));
  }
  const std::uint64_t from = std::max<std::uint64_t>(eoa, static_cast<std::uint64_t>(st.st_size));
  const std::uint64_t to = from + bytes + kClosingRoom;
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && to > limit.rlim_cur) {
    return base::fail(fmt::format("cannot write {}: {}", path_.string(), base::errnoText(EFBIG)));
  }
  if (to <= h_->reservedTo) return {};
  if (::fallocate(h_->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from)) != 0) {
    const int error = errno;
    // A file system that cannot set blocks aside is written without: its failures are still met,
    // later, by the writes themselves.
    if (error == EOPNOTSUPP || error == ENOSYS) return {};
    return base::fail(fmt::format("cannot write {}: {}", path_.string(), base::errnoText(error)));
  }
  h_->reservedTo = to;
  return {};
}

base::Status SeriesFile::failed(const base::Error& error) {
  auto& failure = h_->failure;
  if (!failure) failure.emplace(error);
  return std::unexpected(*failure);
}

base::Status SeriesFile::createDataset(types::Field f, int bits) {
  const char* name = types::kFieldNames[static_cast<std::size_t>(f)].data();
  const hsize_t rows = rows_;
  const hsize_t unlimited = H5S_UNLIMITED;
  const hsize_t chunk = chunkRows_;
  Hid space(H5Screate_simple(1, &rows, &unlimited), H5Sclose);
  Hid create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  Hid access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  // Chunks are written packed; the cache only serves copying into a wider dataset.
  if (!space || !create || !access || H5Pset_chunk(create.get(), 1, &chunk) < 0 ||
      H5Pset_chunk_cache(access.get(), 521, 4 * chunk * 8, 1.0) < 0) {
    return base::fail(fmt::format("cannot set up the dataset {}", name));
  }
  if (compression_ == Compression::kDeflate &&
      (H5Pset_shuffle(create.get()) < 0 || H5Pset_deflate(create.get(), ChunkPacker::kDeflateLevel) < 0)) {
    return base::fail(fmt::format("cannot set up the dataset {}", name));
  }
  if (compression_ == Compression::kBitshuffleLz4) {
    // The library takes the filter's description from its plugin, which readers need as well.
    if (auto s = compressionAvailable(compression_); !s) return s;
    const unsigned options[] = {0, 2};  // the filter's own block size; LZ4
    if (H5Pset_filter(create.get(), kBitshuffleFilter, H5Z_FLAG_MANDATORY, 2, options) < 0) {
      return std::unexpected(libraryError(fmt::format("cannot set up the dataset {}", name)));
    }
  }
  auto i = static_cast<std::size_t>(f);
  h_->sets[i] = Hid(
      H5Dcreate2(h_->data.get(), name, fileType(bits), space.get(), H5P_DEFAULT, create.get(), access.get()), H5Dclose);
  if (!h_->sets[i]) return std::unexpected(libraryError(fmt::format("cannot create the dataset {}", name)));
  h_->bits[i] = bits;
  return describeField(h_->sets[i].get(), f);
}

// The library (1.10) cannot delete a dataset in single-writer mode, so the file is closed and
// opened again for a wider copy; the next chunk written starts that mode again. A reader that
// has the file open holds a lock that refuses this, and the file then fails.
base::Status SeriesFile::leaveSingleWriterMode() {
  auto& h = *h_;
  for (auto& set : h.sets) set.reset();
  h.data.reset();
  h.entry.reset();
  if (!h.file.reset()) return std::unexpected(libraryError(fmt::format("cannot close {} to widen it", path_.string())));
  swmr_ = false;
  Hid access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (!access || H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0) {
    return base::fail("cannot set up the file's access");
  }
  h.file = Hid(H5Fopen(path_.c_str(), H5F_ACC_RDWR, access.get()), H5Fclose);
  if (!h.file) {
    return std::unexpected(
        libraryError(fmt::format("cannot open {} again to widen a dataset (is a reader holding it?)", path_.string())));
  }
  h.entry = Hid(H5Gopen2(h.file.get(), "entry", H5P_DEFAULT), H5Gclose);
  if (h.entry) h.data = Hid(H5Gopen2(h.entry.get(), "data", H5P_DEFAULT), H5Gclose);
  if (!h.data) return std::unexpected(libraryError(fmt::format("cannot open the groups of {}", path_.string())));
  for (std::size_t i = 0; i < h.sets.size(); ++i) {
    if (h.bits[i] == 0) continue;
    h.sets[i] = Hid(H5Dopen2(h.data.get(), std::string(types::kFieldNames[i]).c_str(), H5P_DEFAULT), H5Dclose);
    if (!h.sets[i])
      return std::unexpected(libraryError(fmt::format("cannot open the dataset {}", types::kFieldNames[i])));
  }
  return {};
}

// Values wider than the field's type arrived (a layout that gives the field more bits): the rows
// written are copied into a dataset of 64 bits, at most once per field; the chunks keep their
// rows, so they grow in bytes.
base::Status SeriesFile::widen(types::Field f, int bits) {
  if (swmr_) {
    if (auto s = leaveSingleWriterMode(); !s) return s;
  }
  const auto i = static_cast<std::size_t>(f);
  const std::string name(types::kFieldNames[i]);
  Hid old = std::move(h_->sets[i]);
  const std::string oldName = name + ".narrow";
  if (H5Lmove(h_->data.get(), name.c_str(), h_->data.get(), oldName.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0) {
    return std::unexpected(libraryError(fmt::format("cannot widen the dataset {}", name)));
  }
  if (auto s = createDataset(f, bits); !s) return s;
  const hsize_t step = chunkRows_;
  std::vector<std::uint64_t> values;
  for (hsize_t at = 0; at < rows_; at += step) {
    const hsize_t n = std::min(step, rows_ - at);
    values.resize(n);
    Hid memory(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Hid from(H5Dget_space(old.get()), H5Sclose);
    Hid to(H5Dget_space(h_->sets[i].get()), H5Sclose);
    if (H5Sselect_hyperslab(from.get(), H5S_SELECT_SET, &at, nullptr, &n, nullptr) < 0 ||
        H5Sselect_hyperslab(to.get(), H5S_SELECT_SET, &at, nullptr, &n, nullptr) < 0 ||
        H5Dread(old.get(), H5T_NATIVE_UINT64, memory.get(), from.get(), H5P_DEFAULT, values.data()) < 0 ||
        H5Dwrite(h_->sets[i].get(), H5T_NATIVE_UINT64, memory.get(), to.get(), H5P_DEFAULT, values.data()) < 0) {
      return std::unexpected(libraryError(fmt::format("cannot copy the dataset {} into a wider one", name)));
    }
  }
  // Later chunks are written past the cache: what the copy left there goes to the file first.
  if (H5Dflush(h_->sets[i].get()) < 0) {
    return std::unexpected(libraryError(fmt::format("cannot write the widened dataset {}", name)));
  }
  old.reset();
  if (H5Ldelete(h_->data.get(), oldName.c_str(), H5P_DEFAULT) < 0) {
    return std::unexpected(libraryError(fmt::format("cannot remove the narrow copy of {}", name)));
  }
  h_->storedSize[i] = 0;  // the copy's chunks are the library's own
  return {};
}

base::Status SeriesFile::append(const types::Columns& events) {
  quietLibrary();
  if (const auto& failure = h_->failure) return std::unexpected(*failure);
  auto& g = h_->gathered;
  // Only the fields the events carry take memory.
  for (int fi = 0; fi < types::kFieldCount; ++fi) {
    auto& column = g.values[static_cast<std::size_t>(fi)];
    if (types::has(events.fields, static_cast<types::Field>(fi)) && column.size() < kMaxChunkRows)
      column.resize(kMaxChunkRows);
  }
  for (std::size_t from = 0; from < events.size;) {
    // Until the datasets exist, their rows per chunk are not known: the most are gathered.
    const std::size_t capacity = chunkRows_ != 0 ? chunkRows_ : kMaxChunkRows;
    const std::size_t n = std::min(events.size - from, capacity - g.size);
    for (int fi = 0; fi < types::kFieldCount; ++fi) {
      const auto i = static_cast<std::size_t>(fi);
      if (types::has(events.fields, static_cast<types::Field>(fi))) {
        std::memcpy(g.values[i].data() + g.size, events.values[i].data() + from, n * sizeof(std::uint64_t));
      }
    }
    g.fields = events.fields;
    g.size += n;
    from += n;
    if (g.size == capacity) {
      if (auto s = writeGathered(false); !s) return s;
    }
  }
  return {};
}

base::Status SeriesFile::writeGathered(bool partToo) {
  auto& g = h_->gathered;
  if (g.size == 0) return {};
  if (chunkRows_ == 0) {
    // The widest field's chunk is about kChunkBytes, the others' smaller, all with the same rows.
    int widest = 8;
    for (int fi = 0; fi < types::kFieldCount; ++fi) {
      const auto f = static_cast<types::Field>(fi);
      if (!types::has(g.fields, f)) continue;
      const int bits = storedBits(f, g.values[static_cast<std::size_t>(fi)].data(), g.size);
      h_->bits[static_cast<std::size_t>(fi)] = bits;  // taken up by writeChunk, which makes the dataset
      widest = std::max(widest, bits);
    }
    chunkRows_ = rowsPerChunk(widest);
    for (auto& packer : h_->packers) packer = std::make_unique<ChunkPacker>(chunkRows_, compression_);
    if (compression_ != Compression::kNone) h_->pool = std::make_unique<base::WorkPool>(kPackHelpers);
    for (int fi = 0; fi < types::kFieldCount; ++fi) {
      const auto i = static_cast<std::size_t>(fi);
      if (!types::has(g.fields, static_cast<types::Field>(fi))) continue;
      const int bits = std::exchange(h_->bits[i], 0);
      if (auto s = createDataset(static_cast<types::Field>(fi), bits); !s) return failed(s.error());
    }
    if (auto s = describeFields(h_->entry.get(), h_->data.get(), g.fields); !s) return failed(s.error());
  }
  std::size_t from = 0;
  for (; g.size - from >= chunkRows_; from += chunkRows_) {
    if (auto s = writeChunk(from, chunkRows_); !s) return s;
  }
  if (from > 0) {
    for (int fi = 0; fi < types::kFieldCount; ++fi) {
      auto& column = g.values[static_cast<std::size_t>(fi)];
      if (types::has(g.fields, static_cast<types::Field>(fi))) {
        std::memmove(column.data(), column.data() + from, (g.size - from) * sizeof(std::uint64_t));
      }
    }
    whole_ += from;
    g.size -= from;
  }
  if (partToo && g.size > 0) return writeChunk(0, g.size);
  return {};
}

// Writes gathered rows [from, from + n) as the chunk at whole_ + from in every dataset, each made
// or widened first as its values need; a chunk written before in part is replaced. The datasets
// grow only once every chunk is packed and room for all of them is claimed; should a write fail
// all the same, every dataset goes back to the rows it had.
base::Status SeriesFile::writeChunk(std::size_t from, std::size_t n) {
  const auto& g = h_->gathered;
  const hsize_t at = whole_ + from;
  std::uint64_t bytes = 0;
  for (int fi = 0; fi < types::kFieldCount; ++fi) {
    const auto f = static_cast<types::Field>(fi);
    if (!types::has(g.fields, f)) continue;
    const auto i = static_cast<std::size_t>(fi);
    const int bits = storedBits(f, g.values[i].data() + from, n);
    if (h_->bits[i] == 0) {
      // A field that was not there before (never in a well-formed stream): rows before it are 0.
      if (auto s = createDataset(f, bits); !s) return failed(s.error());
    } else if (bits > h_->bits[i]) {
      if (auto s = widen(f, bits); !s) return failed(s.error());
    }
  }
  // The fields' chunks are packed side by side: compressing is most of the writer's work.
  std::array<std::size_t, types::kFieldCount> fields{};
  std::size_t count = 0;
  for (int fi = 0; fi < types::kFieldCount; ++fi) {
    if (types::has(g.fields, static_cast<types::Field>(fi))) fields[count++] = static_cast<std::size_t>(fi);
  }
  std::array<base::Status, types::kFieldCount> status;
  const auto pack = [&](std::size_t k) {
    const std::size_t i = fields[k];
    auto packed = h_->packers[i]->pack(g.values[i].data() + from, n, h_->bits[i] / 8);
    if (!packed) {
      status[k] = std::unexpected(
          base::Error::wrap(fmt::format("cannot pack the dataset {}", types::kFieldNames[i]), packed.error()));
      return;
    }
    std::swap(**packed, h_->packed[i]);
  };
  if (h_->pool) {
    h_->pool->run(count, pack);
  } else {
    for (std::size_t k = 0; k < count; ++k) pack(k);
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (!status[k]) return failed(status[k].error());
    const std::size_t i = fields[k];
    // Past the end of the compressed stream, which readers stop at. Uncompressed chunks are always
    // of the same size: written again in place, the rows they held before keep their bytes.
    if (compression_ != Compression::kNone && at == h_->storedAt && h_->packed[i].size() == h_->storedSize[i]) {
      h_->packed[i].push_back(std::byte{0});
    }
    bytes += h_->packed[i].size();
  }
  if (auto s = reserve(bytes); !s) return failed(s.error());
  const hsize_t total = at + n;
  for (int fi = 0; fi < types::kFieldCount; ++fi) {
    if (!types::has(g.fields, static_cast<types::Field>(fi))) continue;
    const auto i = static_cast<std::size_t>(fi);
    const hid_t set = h_->sets[i].get();
    const auto& chunk = h_->packed[i];
    // The library takes a chunk only inside the dataset's extent; the rows before it were written.
    if (H5Dset_extent(set, &total) < 0 || H5Dwrite_chunk(set, H5P_DEFAULT, 0, &at, chunk.size(), chunk.data()) < 0) {
      auto error =
          libraryError(fmt::format("cannot write to the dataset {} of {}", types::kFieldNames[i], path_.string()));
      const hsize_t back = rows_;
      for (auto& other : h_->sets) {
        if (other) (void)H5Dset_extent(other.get(), &back);
      }
      H5Eclear2(H5E_DEFAULT);
      return failed(error);
    }
    h_->storedSize[i] = chunk.size();
  }
  h_->storedAt = at;
  rows_ = total;
  if (!swmr_) {
    // From here on readers may open the file while it is written; no dataset or attribute is
    // added after this (but for a wider copy, and the complete mark).
    if (H5Fstart_swmr_write(h_->file.get()) < 0) {
      return failed(libraryError(fmt::format("cannot open {} to readers", path_.string())));
    }
    swmr_ = true;
  }
  return {};
}

base::Status SeriesFile::flush(std::int64_t batches) {
  quietLibrary();
  if (const auto& failure = h_->failure) return std::unexpected(*failure);
  if (auto s = writeGathered(true); !s) return s;
  if (H5Fflush(h_->file.get(), H5F_SCOPE_LOCAL) < 0) {
    return failed(libraryError(fmt::format("cannot write {}", path_.string())));
  }
  // Told after the flush, so that a reader never finds more rows counted than the file holds.
  batches_ = batches;
  const hid_t e = h_->entry.get();
  for (auto s :
       {writeInteger(e, "event_count", static_cast<std::int64_t>(rows_)), writeInteger(e, "batch_count", batches)}) {
    if (!s) return failed(s.error());
  }
  if (H5Fflush(h_->file.get(), H5F_SCOPE_LOCAL) < 0) {
    return failed(libraryError(fmt::format("cannot write {}", path_.string())));
  }
  return {};
}

base::Status SeriesFile::finish(const SeriesEnd& end) {
  quietLibrary();
  if (const auto& failure = h_->failure; closed_)
    return failure ? base::Status(std::unexpected(*failure)) : base::Status{};
  if (!h_->failure) {
    if (auto s = writeGathered(true); s && h_->bits[types::kMillisecond] == 0) {
      // A series without events still has its counter's (empty) dataset, so readers find the layout.
      const int bits = types::kFields[types::kMillisecond].storedBits;
      if (chunkRows_ == 0) chunkRows_ = rowsPerChunk(bits);
      if (auto made = createDataset(types::kMillisecond, bits); !made) {
        (void)failed(made.error());
      } else if (auto described = describeFields(h_->entry.get(), h_->data.get(), types::bit(types::kMillisecond));
                 !described) {
        (void)failed(described.error());
      }
    }
  }
  return close(end);
}

// Writes the closing attributes (the complete mark only when nothing failed) and closes; gives the
// first failure of the file.
base::Status SeriesFile::close(const SeriesEnd& end) {
  quietLibrary();
  closed_ = true;
  auto& h = *h_;
  const hid_t e = h.entry.get();
  for (auto s :
       {writeInteger(e, "batch_count", end.batches), writeInteger(e, "event_count", static_cast<std::int64_t>(rows_)),
        recordEnd(e, end.endTime, end.seconds, h.failure ? "cut_short" : end.state,
                  h.failure ? fmt::format("the file failed: {}", h.failure->text()) : end.reason)}) {
    if (!s) (void)failed(base::Error::wrap(fmt::format("cannot finish {}", path_.string()), s.error()));
  }
  if (end.complete && !h.failure) {
    // The one attribute added in single-writer mode: the library takes it, and a reader that
    // meets the header while it changes reads it again.
    const std::uint8_t yes = 1;
    if (auto s = writeAttribute(e, "complete", H5T_NATIVE_UINT8, &yes); !s) {
      (void)failed(base::Error::wrap(fmt::format("cannot finish {}", path_.string()), s.error()));
    }
  }
  for (auto& set : h.sets) set.reset();
  h.data.reset();
  h.entry.reset();
  if (!h.file.reset()) (void)failed(libraryError(fmt::format("cannot close {}", path_.string())));
  // The blocks claimed past the file's end go back to the disk; if that fails, nothing is lost.
  struct stat st{};
  if (::fstat(h.fd, &st) == 0) [[maybe_unused]]
    const int trimmed = ::ftruncate(h.fd, st.st_size);
  ::close(h.fd);
  h.fd = -1;
  if (h.failure) return std::unexpected(*h.failure);
  return {};
}

base::Status compressionAvailable(Compression c) {
  quietLibrary();
  if (c != Compression::kBitshuffleLz4 || H5Zfilter_avail(kBitshuffleFilter) > 0) return {};
  H5Eclear2(H5E_DEFAULT);
  return base::fail(
      "cannot write bslz4: HDF5's bitshuffle filter (plugin 32008, Debian package bitshuffle) is not installed");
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

}  // namespace nexus
