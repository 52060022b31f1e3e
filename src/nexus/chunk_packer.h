#pragma once
// Packs one column's chunk the way the dataset's filters store it, so the file can take it as
// written (H5Dwrite_chunk) and every reader unpacks it with those filters. The values are narrowed
// to `width` little-endian bytes; rows past the values are zero. Then, by the compression:
// - deflate: byte k of every value placed together (HDF5's shuffle, over the whole chunk: the
//   planes one after the other), then compressed as a zlib stream;
// - bslz4: as HDF5's bitshuffle filter stores it with LZ4 (bitshuffle_lz4.h);
// - none: the narrowed values.
//
// The deflate compressor uses zlib's run-length strategy: on shuffled event fields (runs of equal high
// bytes, noise in the low ones) it packs as small as level 1's default strategy at about a third
// of the time, and what it writes is plain deflate, which every reader inflates alike.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "nexus/compression.h"

namespace nexus {

class ChunkPacker {
 public:
  // `rows`: the chunk's length in values (a multiple of 8).
  ChunkPacker(std::size_t rows, Compression compression);
  // The deflate level recorded in the file.
  static constexpr int kDeflateLevel = 1;
  ~ChunkPacker();
  ChunkPacker(const ChunkPacker&) = delete;
  ChunkPacker& operator=(const ChunkPacker&) = delete;

  // Packs `n` values (n <= rows) at `width` bytes (1, 2, 4 or 8), given as `width` byte planes of
  // `n` bytes (plane k: byte k of each value, little-endian; a null plane is all zero); the
  // result stays valid until the next call.
  base::Result<std::vector<std::byte>*> pack(const std::uint8_t* const* planes, std::size_t n, int width);
  // The same for the values themselves, narrowed on the way.
  base::Result<std::vector<std::byte>*> pack(const std::uint64_t* values, std::size_t n, int width);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;  // one compressor for every chunk, reset between them
  std::size_t rows_;
  Compression compression_;
  std::vector<std::byte> shuffled_;
  std::vector<std::byte> packed_;
  std::vector<std::uint8_t> planes_;  // of values packed as they are
};

}  // namespace nexus
