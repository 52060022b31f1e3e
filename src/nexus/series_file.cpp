// A series file from its making to its closing: made where nothing was, the events gathered into
// chunks' worth, made readable at each flush, and closed with how the series ended.

#include "nexus/series_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "base/errno_text.h"
#include "base/held_folder.h"
#include "nexus/hdf5_objects.h"
#include "nexus/nexus_record.h"
#include "nexus/series_file_handles.h"

namespace nexus {
namespace {

constexpr int kLockAttempts = 100;

// Rows gathered at a time: their values stay in the first cache while each plane takes its byte.
constexpr std::size_t kGatherRows = 2048;

// The low byte of `n` values into `plane`; gives the OR of the values.
std::uint64_t lowPlaneOf(const std::uint64_t* __restrict values, std::size_t n, std::uint8_t* __restrict plane) {
  std::uint64_t ored = 0;
  for (std::size_t i = 0; i < n; ++i) {
    plane[i] = static_cast<std::uint8_t>(values[i]);
    ored |= values[i];
  }
  return ored;
}

// Byte k of `n` values into `plane`.
void planeOf(const std::uint64_t* __restrict values, std::size_t n, int k, std::uint8_t* __restrict plane) {
  for (std::size_t i = 0; i < n; ++i) plane[i] = static_cast<std::uint8_t>(values[i] >> (8 * k));
}

// Gathers `n` values into planes [0, count) at row `at`, in steps that stay in the cache; gives
// their OR.
std::uint64_t gather(const std::uint64_t* values, std::size_t n, std::array<std::vector<std::uint8_t>, 8>& planes,
                     int count, std::size_t at) {
  std::uint64_t ored = 0;
  for (std::size_t from = 0; from < n; from += kGatherRows) {
    const std::size_t step = std::min(kGatherRows, n - from);
    ored |= lowPlaneOf(values + from, step, planes[0].data() + at + from);
    for (int k = 1; k < count; ++k) {
      planeOf(values + from, step, k, planes[static_cast<std::size_t>(k)].data() + at + from);
    }
  }
  return ored;
}

}  // namespace

Hid fileAccess() {
  Hid access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (!access || H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0) return {};
  return access;
}

base::Result<Hid> openThroughDescriptor(int fd, bool create, hid_t access, const std::string& what) {
  // The library (1.10) takes no descriptor, only a path; this one cannot lead anywhere but to the
  // file `fd` refers to. Emptying it on creation is what H5Fcreate does to a file that exists,
  // and the file was made empty a moment ago.
  const auto path = base::descriptorPath(fd);
  Hid file = create ? Hid(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access), H5Fclose)
                    : Hid(H5Fopen(path.c_str(), H5F_ACC_RDWR, access), H5Fclose);
  if (!file) return std::unexpected(libraryError(what));
  // The file the library opened must be the one the descriptor holds (as it is, where /proc is
  // what it should be).
  void* handle = nullptr;
  struct stat mine{};
  struct stat its{};
  if (H5Fget_vfd_handle(file.get(), access, &handle) < 0 || handle == nullptr || ::fstat(fd, &mine) != 0 ||
      ::fstat(*static_cast<int*>(handle), &its) != 0 || mine.st_ino != its.st_ino || mine.st_dev != its.st_dev) {
    return base::fail(fmt::format("{}: {} led to another file", what, path));
  }
  return file;
}

SeriesFile::SeriesFile(std::filesystem::path path, std::unique_ptr<Handles> handles, Compression compression,
                       std::size_t packHelpers)
    : path_(std::move(path)), h_(std::move(handles)), compression_(compression), packHelpers_(packHelpers) {}

SeriesFile::~SeriesFile() {
  if (!closed_) {
    (void)close({batches_, utcNow(), false, "cut_short", "the file was closed before the series ended", 0});
  }
}

base::Result<std::unique_ptr<SeriesFile>> SeriesFile::create(const base::HeldFolder& folder, const std::string& name,
                                                             const SeriesInfo& info,
                                                             const std::function<void()>& afterMade) {
  quietLibrary();
  const auto path = folder.path / name;
  // Made here rather than by the library, in the folder held rather than at a path, so that a
  // refusal names its reason, a folder swapped for a link meanwhile is not followed, and whatever
  // is left after a failure is known to be this file's own.
  base::UniqueFd fd(::openat(folder.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return base::fail(fmt::format("cannot create {}: {}", path.string(), base::errnoText(errno)));
  auto h = std::make_unique<Handles>();
  h->fd = std::move(fd);
  std::unique_ptr<SeriesFile> file(new SeriesFile(path, std::move(h), info.compression, info.packHelpers));
  auto undo = [&](base::Error error) -> base::Result<std::unique_ptr<SeriesFile>> {
    auto& hh = *file->h_;
    hh.entry.reset();
    hh.data.reset();
    hh.file.reset();
    // Only the file made above goes: one put in its place meanwhile stays.
    (void)base::removeOwnFile(folder, name, hh.fd.get());
    hh.fd.reset();
    file->closed_ = true;
    return std::unexpected(std::move(error));
  };
  auto& hh = *file->h_;
  if (afterMade) afterMade();
  // The newest format: single-writer mode needs it, and its chunk index suits appending.
  Hid access = fileAccess();
  if (!access) return undo(base::Error("cannot set up the file's access"));
  // A reader that waits for the file (h5py polling for it) takes the library's lock on it for a
  // moment when it finds it still empty: the library's own lock then fails at once (EAGAIN), so
  // it is tried again, for a second at most.
  for (int attempt = 0;; ++attempt) {
    auto opened =
        openThroughDescriptor(hh.fd.get(), true, access.get(), fmt::format("cannot create {}", path.string()));
    if (opened) {
      hh.file = std::move(*opened);
      break;
    }
    auto error = std::move(opened.error());
    if (attempt >= kLockAttempts || !error.text().ends_with(base::errnoText(EAGAIN))) return undo(std::move(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

base::Status SeriesFile::failed(const base::Error& error) {
  auto& failure = h_->failure;
  if (!failure) failure.emplace(error);
  return std::unexpected(*failure);
}

base::Status SeriesFile::append(const types::Columns& events) {
  quietLibrary();
  if (const auto& failure = h_->failure) return std::unexpected(*failure);
  auto& g = h_->gathered;
  for (std::size_t from = 0; from < events.size;) {
    // Until the datasets exist, their rows per chunk are not known: the most are gathered.
    const std::size_t capacity = chunkRows_ != 0 ? chunkRows_ : kMaxChunkRows;
    const std::size_t n = std::min(events.size - from, capacity - g.size);
    for (int fi = 0; fi < types::kFieldCount; ++fi) {
      const auto i = static_cast<std::size_t>(fi);
      if (!types::has(events.fields, static_cast<types::Field>(fi))) continue;
      // Only the planes the values take hold memory, and only once they are needed.
      auto& planes = g.planes[i];
      int& count = g.planeCount[i];
      const int own = types::kFields[i].storedBits / 8;
      const auto grow = [&](int to) {
        for (int k = count; k < to; ++k) {
          auto& plane = planes[static_cast<std::size_t>(k)];
          if (plane.size() < kMaxChunkRows) plane.resize(kMaxChunkRows);
          std::memset(plane.data(), 0, g.size);  // the rows before: their values had no such byte
        }
        count = std::max(count, to);
      };
      grow(own);
      const std::uint64_t* values = events.values[i].data() + from;
      const std::uint64_t ored = gather(values, n, planes, count, g.size);
      if (count < 8 && (ored >> (8 * count)) != 0) {
        // A value beyond the field's type: its dataset is widened to 64 bits.
        const int had = count;
        grow(8);
        for (int k = had; k < 8; ++k) planeOf(values, n, k, planes[static_cast<std::size_t>(k)].data() + g.size);
      }
      g.ored[i] |= ored;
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
      (void)addCounterDataset();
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
                  h.failure ? fmt::format("the file failed: {}", h.failure->text()) : end.reason),
        writeText(e, "service_account", accountText(end.account))}) {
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
  if (::fstat(h.fd.get(), &st) == 0) [[maybe_unused]]
    const int trimmed = ::ftruncate(h.fd.get(), st.st_size);
  h.fd.reset();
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
