#pragma once
// The bit transpose of the bitshuffle filter (bitshuffle_lz4.h), included by each file that builds
// it for one kind of processor: bitshuffle_lz4.cpp for the x86-64 baseline (SSE2),
// bitshuffle_wide.cpp for x86-64-v3 (AVX2). Everything here has internal linkage, so that each
// build keeps its own code; what it may use is read from the compiler's macros. Both write the
// same bytes.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nexus/bitshuffle_lz4.h"

namespace nexus::bitshuffle {

#if defined(MORV_BITSHUFFLE_WIDE)
extern const Transpose kWideTranspose;  // bitshuffle_wide.cpp
#endif

namespace {  // one copy in each file that includes it, built for that file's processors

// Transposes an 8 x 8 bit matrix held in a word, row i in byte i: afterwards byte j holds bit j
// of every row, row i at bit i.
inline std::uint64_t transpose8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x ^= t ^ (t << 28);
  return x;
}

// Bit-transposes `count` values (a multiple of 8), given as `width` byte planes of `count` bytes
// (a null plane is all zero), into width * 8 rows of count / 8 bytes: 16 bytes of a plane (32 with
// AVX2) give two bytes (four) of each of its eight bit rows, the high bits taken at once
// (movemask), the rest shifted up in turn.
void transposeBlock(const std::uint8_t* const* planes, std::size_t count, int width, std::byte* out) {
  const std::size_t rowBytes = count / 8;
  for (int k = 0; k < width; ++k) {
    const std::uint8_t* plane = planes[k];
    std::byte* rows = out + static_cast<std::size_t>(k) * 8 * rowBytes;
    if (plane == nullptr) {
      std::memset(rows, 0, 8 * rowBytes);
      continue;
    }
    std::size_t i = 0;
#if defined(__AVX2__)
    for (; i + 32 <= count; i += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane + i));
      for (int b = 7; b >= 0; --b) {
        const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
        std::memcpy(rows + static_cast<std::size_t>(b) * rowBytes + i / 8, &bits, 4);
        v = _mm256_add_epi8(v, v);
      }
    }
#endif
    for (; i + 16 <= count; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + i));
      for (int b = 7; b >= 0; --b) {
        const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(v));
        std::memcpy(rows + static_cast<std::size_t>(b) * rowBytes + i / 8, &bits, 2);
        v = _mm_add_epi8(v, v);
      }
    }
    if (i < count) {  // eight left
      std::uint64_t x;
      std::memcpy(&x, plane + i, 8);
      x = transpose8(x);
      for (int b = 0; b < 8; ++b)
        rows[static_cast<std::size_t>(b) * rowBytes + i / 8] = static_cast<std::byte>(x >> (8 * b));
    }
  }
}

}  // namespace
}  // namespace nexus::bitshuffle
