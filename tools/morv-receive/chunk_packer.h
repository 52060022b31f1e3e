#pragma once
// Packs one column's chunk the way HDF5's shuffle and deflate filters store it, so the file can
// take it as written (H5Dwrite_chunk) and every reader unpacks it with the standard filters: values
// narrowed to `width` little-endian bytes, byte k of every value placed together (the shuffle,
// over the whole chunk, whose rows past the values are zero), then compressed as a zlib stream.
//
// The compressor uses zlib's run-length strategy: on shuffled event fields (runs of equal high
// bytes, noise in the low ones) it packs as small as level 1's default strategy at about a third
// of the time, and what it writes is plain deflate, which every reader inflates alike.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace receive {

class ChunkPacker {
 public:
  // `rows`: the chunk's length in values; `level`: the deflate level recorded in the file.
  ChunkPacker(std::size_t rows, int level);
  ~ChunkPacker();
  ChunkPacker(const ChunkPacker&) = delete;
  ChunkPacker& operator=(const ChunkPacker&) = delete;

  // Packs `n` values (n <= rows) at `width` bytes (1, 2, 4 or 8); the result stays valid until
  // the next call.
  base::Result<std::vector<std::byte>*> pack(const std::uint64_t* values, std::size_t n, int width);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;  // one compressor for every chunk, reset between them
  std::size_t rows_;
  std::vector<std::byte> shuffled_;
  std::vector<std::byte> packed_;
};

}  // namespace receive
