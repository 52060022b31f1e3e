// The chunks of a series file: the gathered rows of every field packed side by side, room for
// them claimed from the disk, and only then every dataset grown by them together, so that a
// failed write leaves each dataset at the rows it had.

#include <fcntl.h>
#include <fmt/format.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.h"
#include "nexus/series_file.h"
#include "nexus/series_file_handles.h"

namespace nexus {

base::Status SeriesFile::writeGathered(bool partToo) {
  auto& g = h_->gathered;
  if (g.size == 0) return {};
  if (chunkRows_ == 0) {
    if (auto s = createDatasets(); !s) return s;
  }
  std::size_t from = 0;
  for (; g.size - from >= chunkRows_; from += chunkRows_) {
    if (auto s = writeChunk(from, chunkRows_); !s) return s;
  }
  if (from > 0) {
    const std::size_t left = g.size - from;
    for (int fi = 0; fi < types::kFieldCount; ++fi) {
      const auto i = static_cast<std::size_t>(fi);
      if (!types::has(g.fields, static_cast<types::Field>(fi))) continue;
      for (int k = 0; k < g.planeCount[i]; ++k) {
        auto& plane = g.planes[i][static_cast<std::size_t>(k)];
        std::memmove(plane.data(), plane.data() + from, left);
      }
      g.ored[i] = g.orOf(i, 0, left);
      if (left == 0) g.planeCount[i] = 0;  // the next chunk starts with the field's own width
    }
    whole_ += from;
    g.size = left;
  }
  if (partToo && g.size > 0) return writeChunk(0, g.size);
  return {};
}

// Writes gathered rows [from, from + n) as the chunk at whole_ + from in every dataset, each made
// or widened first as its values need; a chunk written before in part is replaced. The datasets
// grow only once every chunk is packed and room for all of them is claimed; should a write fail
// all the same, every dataset goes back to the rows it had.
base::Status SeriesFile::writeChunk(std::size_t from, std::size_t n) {
  if (auto s = fitDatasets(from, n); !s) return s;
  auto bytes = packChunk(from, n);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto s = reserve(*bytes); !s) return failed(s.error());
  if (auto s = storeChunk(from, n); !s) return s;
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

base::Result<std::uint64_t> SeriesFile::packChunk(std::size_t from, std::size_t n) {
  const auto& g = h_->gathered;
  const hsize_t at = whole_ + from;
  // The fields' chunks are packed side by side: compressing is most of the writer's work.
  std::array<std::size_t, types::kFieldCount> fields{};
  std::size_t count = 0;
  for (int fi = 0; fi < types::kFieldCount; ++fi) {
    if (types::has(g.fields, static_cast<types::Field>(fi))) fields[count++] = static_cast<std::size_t>(fi);
  }
  std::array<base::Status, types::kFieldCount> status;
  const auto pack = [&](std::size_t k) {
    const std::size_t i = fields[k];
    std::array<const std::uint8_t*, 8> planes{};
    for (int p = 0; p < g.planeCount[i]; ++p) {
      planes[static_cast<std::size_t>(p)] = g.planes[i][static_cast<std::size_t>(p)].data() + from;
    }
    auto packed = h_->packers[i]->pack(planes.data(), n, h_->bits[i] / 8);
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
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!status[k]) return std::unexpected(failed(status[k].error()).error());
    const std::size_t i = fields[k];
    // Past the end of the compressed stream, which readers stop at. Uncompressed chunks are always
    // of the same size: written again in place, the rows they held before keep their bytes.
    if (compression_ != Compression::kNone && at == h_->storedAt && h_->packed[i].size() == h_->storedSize[i]) {
      h_->packed[i].push_back(std::byte{0});
    }
    bytes += h_->packed[i].size();
  }
  return bytes;
}

base::Status SeriesFile::storeChunk(std::size_t from, std::size_t n) {
  const auto& g = h_->gathered;
  const hsize_t at = whole_ + from;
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
  return {};
}

// Claims blocks on the disk for `bytes` more and the closing room after them, past what the file
// takes now, so that the writes that follow cannot fail for want of space. The file's size does
// not change; a process limit on file sizes is checked as the kernel would check it.
base::Status SeriesFile::reserve(std::uint64_t bytes) {
  haddr_t eoa = 0;
  struct stat st{};
  if (H5Fget_eoa(h_->file.get(), &eoa) < 0 || ::fstat(h_->fd.get(), &st) != 0) {
    return base::fail(fmt::format("cannot find the end of {}", path_.string()));
  }
  const std::uint64_t from = std::max<std::uint64_t>(eoa, static_cast<std::uint64_t>(st.st_size));
  const std::uint64_t to = from + bytes + kClosingRoom;
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && to > limit.rlim_cur) {
    return base::fail(fmt::format("cannot write {}: {}", path_.string(), base::errnoText(EFBIG)));
  }
  if (to <= h_->reservedTo) return {};
  if (::fallocate(h_->fd.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from)) != 0) {
    const int error = errno;
    // A file system that cannot set blocks aside is written without: its failures are still met,
    // later, by the writes themselves.
    if (error == EOPNOTSUPP || error == ENOSYS) return {};
    return base::fail(fmt::format("cannot write {}: {}", path_.string(), base::errnoText(error)));
  }
  h_->reservedTo = to;
  return {};
}

}  // namespace nexus
