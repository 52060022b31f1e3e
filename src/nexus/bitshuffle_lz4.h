#pragma once
// One chunk as HDF5's bitshuffle filter (32008) stores it with LZ4: a 12-byte header (the chunk's
// bytes, 8 bytes big-endian, and the block's bytes, 4 bytes big-endian), then each block of 8 KiB
// of values bit-transposed (bit b of byte k of every value in one row, k * 8 + b) and compressed
// with LZ4, each behind its compressed size (4 bytes big-endian); values past the last multiple
// of eight in a short last block follow as they are. The values come as `width` byte planes:
// plane k holds byte k (little-endian) of every value.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nexus {

namespace bitshuffle {
// Bit-transposes one block of `count` values (a multiple of 8), given as `width` planes of
// `count` bytes (a null plane is all zero), into width * 8 bit rows of count / 8 bytes. Built for
// the x86-64 baseline and once more for x86-64-v3, and the latter taken where the processor runs
// it. Both write the same bytes.
using Transpose = void (*)(const std::uint8_t* const* planes, std::size_t count, int width, std::byte* out);
Transpose plainTranspose();
Transpose wideTranspose();  // null where it was not built or this processor does not run it
}  // namespace bitshuffle

// Writes `rows` values at `width` bytes (1, 2, 4 or 8) into `out`: `planes` holds `width` planes
// of `n` bytes each (a null plane is all zero), and the values past `n` are zero. `scratch` is a
// buffer of the packer's. `transpose`: which build of the transpose (for tests), else the one for
// this processor.
void packBitshuffleLz4(const std::uint8_t* const* planes, std::size_t n, std::size_t rows, int width,
                       std::vector<std::byte>& scratch, std::vector<std::byte>& out,
                       bitshuffle::Transpose transpose = nullptr);

}  // namespace nexus
