// The datasets of a series file: made, once the first chunk is gathered, as wide as its values
// need and with the rows per chunk the widest of them fixes; made for a field that comes later;
// made again wider when a value outgrows one.

#include <fmt/format.h>
#include <hdf5.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "nexus/nexus_record.h"
#include "nexus/series_file.h"
#include "nexus/series_file_handles.h"
#include "types/event_fields.h"

namespace nexus {
namespace {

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

// The width a field's dataset needs for values whose OR is `ored` (the OR has the highest bit of
// the largest value): the field's own, or 64 bits for a value beyond it.
int storedBits(types::Field f, std::uint64_t ored) { return types::storedBitsFor(f, ored); }

// Rows per chunk when the widest field is `bits` wide: its chunk is about kChunkBytes.
std::size_t rowsPerChunk(int bits) {
  return std::min(SeriesFile::kMaxChunkRows, SeriesFile::kChunkBytes / static_cast<std::size_t>(bits / 8));
}

}  // namespace

std::uint64_t SeriesFile::Handles::Gathered::orOf(std::size_t i, std::size_t from, std::size_t n) const {
  if (from == 0 && n == size) return ored[i];
  std::uint64_t set = 0;
  for (int k = 0; k < planeCount[i]; ++k) {
    const auto* plane = planes[i][static_cast<std::size_t>(k)].data() + from;
    std::uint8_t any = 0;
    for (std::size_t r = 0; r < n; ++r) any |= plane[r];
    set |= static_cast<std::uint64_t>(any) << (8 * k);
  }
  return set;
}

base::Status SeriesFile::createDatasets() {
  const auto& g = h_->gathered;
  // The widest field's chunk is about kChunkBytes, the others' smaller, all with the same rows.
  int widest = 8;
  for (int fi = 0; fi < types::kFieldCount; ++fi) {
    const auto f = static_cast<types::Field>(fi);
    if (!types::has(g.fields, f)) continue;
    const int bits = storedBits(f, g.ored[static_cast<std::size_t>(fi)]);
    h_->bits[static_cast<std::size_t>(fi)] = bits;  // taken up below, where the dataset is made
    widest = std::max(widest, bits);
  }
  chunkRows_ = rowsPerChunk(widest);
  for (auto& packer : h_->packers) packer = std::make_unique<ChunkPacker>(chunkRows_, compression_);
  if (compression_ != Compression::kNone && packHelpers_ > 0) {
    h_->pool = std::make_unique<base::WorkPool>(packHelpers_, "morv-pack");
  }
  for (int fi = 0; fi < types::kFieldCount; ++fi) {
    const auto i = static_cast<std::size_t>(fi);
    if (!types::has(g.fields, static_cast<types::Field>(fi))) continue;
    const int bits = std::exchange(h_->bits[i], 0);
    if (auto s = createDataset(static_cast<types::Field>(fi), bits); !s) return failed(s.error());
  }
  if (auto s = describeFields(h_->entry.get(), h_->data.get(), g.fields); !s) return failed(s.error());
  return {};
}

base::Status SeriesFile::fitDatasets(std::size_t from, std::size_t n) {
  const auto& g = h_->gathered;
  for (int fi = 0; fi < types::kFieldCount; ++fi) {
    const auto f = static_cast<types::Field>(fi);
    if (!types::has(g.fields, f)) continue;
    const auto i = static_cast<std::size_t>(fi);
    const int bits = storedBits(f, g.orOf(i, from, n));
    if (h_->bits[i] == 0) {
      // A field that was not there before (never in a well-formed stream): rows before it are 0.
      if (auto s = createDataset(f, bits); !s) return failed(s.error());
    } else if (bits > h_->bits[i]) {
      if (auto s = widen(f, bits); !s) return failed(s.error());
    }
  }
  return {};
}

base::Status SeriesFile::addCounterDataset() {
  const int bits = types::kFields[types::kMillisecond].storedBits;
  if (chunkRows_ == 0) chunkRows_ = rowsPerChunk(bits);
  if (auto made = createDataset(types::kMillisecond, bits); !made) return failed(made.error());
  if (auto described = describeFields(h_->entry.get(), h_->data.get(), types::bit(types::kMillisecond)); !described) {
    return failed(described.error());
  }
  return {};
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
  Hid access = fileAccess();
  if (!access) return base::fail("cannot set up the file's access");
  // Through the descriptor that made the file: its folder may have been swapped for a link since.
  auto opened = openThroughDescriptor(
      h.fd.get(), false, access.get(),
      fmt::format("cannot open {} again to widen a dataset (is a reader holding it?)", path_.string()));
  if (!opened) return std::unexpected(opened.error());
  h.file = std::move(*opened);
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

}  // namespace nexus
