/*
 * Writes a chunk in the bitshuffle layout: the header, then blocks that are padded where the
 * values run out, bit-transposed and compressed, then up to seven leftover values as plain bytes.
 * The output is first sized for the worst case and cut to what was written at the end. The
 * transpose is a function pointer, chosen once per process unless the caller names one.
 */
#include "nexus/bitshuffle_lz4.h"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "nexus/bitshuffle_kernel.h"

namespace nexus {
namespace {

constexpr std::size_t kBlockBytes = 8192;  // the filter's default block, which readers take from the header

// Most significant byte first: 8192 in four bytes becomes 00 00 20 00.
void putBigEndian(std::byte* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::byte>(value >> (8 * (bytes - 1 - i)));
}

}  // namespace

namespace bitshuffle {

Transpose plainTranspose() { return transposeBlock; }

Transpose wideTranspose() {
#if defined(MORV_BITSHUFFLE_WIDE)
  // The processor is asked once, on the first call, and the answer kept.
  static const bool runs = __builtin_cpu_supports("x86-64-v3") != 0;
  return runs ? kWideTranspose : nullptr;
#else
  return nullptr;
#endif
}

}  // namespace bitshuffle

void packBitshuffleLz4(const std::uint8_t* const* planes, std::size_t n, std::size_t rows, int width,
                       std::vector<std::byte>& scratch, std::vector<std::byte>& out, bitshuffle::Transpose transpose) {
  if (transpose == nullptr) {
    static const bitshuffle::Transpose here =
        bitshuffle::wideTranspose() != nullptr ? bitshuffle::wideTranspose() : bitshuffle::plainTranspose();
    transpose = here;
  }
  const auto w = static_cast<std::size_t>(width);
  const std::size_t blockRows = kBlockBytes / w;
  const std::size_t blocks = rows / blockRows + 1;
  // Room for the header, for every block at LZ4's worst case behind its size, and for the leftover
  // values, which are fewer than eight of w bytes. The extra block counted above covers the short
  // last one.
  out.resize(12 + blocks * (4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(kBlockBytes)))) + 8 * w);
  putBigEndian(out.data(), rows * w, 8);
  putBigEndian(out.data() + 8, kBlockBytes, 4);
  // The bit rows of a block, and the planes of a block that the values end in, zero after them.
  scratch.resize(2 * kBlockBytes);
  std::byte* const bitRows = scratch.data();
  auto* const padded = reinterpret_cast<std::uint8_t*>(scratch.data() + kBlockBytes);
  std::size_t size = 12;
  std::size_t at = 0;
  // Whole blocks, then what is left of the last multiple of eight as one smaller block.
  while (rows - at >= 8) {
    // With width 4 a block holds 2048 values, so 2053 rows give one block of 2048 and leave 5 for
    // the plain tail.
    const std::size_t count = std::min(blockRows, (rows - at) / 8 * 8);
    // How many values of this block were given: none once the block starts at or past n.
    const std::size_t real = at < n ? std::min(count, n - at) : 0;
    std::array<const std::uint8_t*, 8> block{};
    for (std::size_t k = 0; k < w; ++k) {
      if (planes[k] == nullptr || real == 0) continue;
      if (real == count) {
        block[k] = planes[k] + at;
      } else {
        // The w planes of count bytes fit the second half of scratch, since count * w is at most
        // one block.
        std::uint8_t* const plane = padded + k * count;
        std::memcpy(plane, planes[k] + at, real);
        std::memset(plane + real, 0, count - real);
        block[k] = plane;
      }
    }
    transpose(block.data(), count, width, bitRows);
    // With the output bound as capacity, LZ4 has room even for data that does not shrink.
    const int packed =
        LZ4_compress_default(reinterpret_cast<const char*>(bitRows), reinterpret_cast<char*>(out.data() + size + 4),
                             static_cast<int>(count * w), LZ4_compressBound(static_cast<int>(count * w)));
    putBigEndian(out.data() + size, static_cast<std::uint64_t>(packed), 4);
    size += 4 + static_cast<std::size_t>(packed);
    at += count;
  }
  for (; at < rows; ++at) {
    for (std::size_t k = 0; k < w; ++k) {
      out[size++] = at < n && planes[k] != nullptr ? static_cast<std::byte>(planes[k][at]) : std::byte{0};
    }
  }
  out.resize(size);
}

}  // namespace nexus
