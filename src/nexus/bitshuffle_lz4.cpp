#include "nexus/bitshuffle_lz4.h"

#include <emmintrin.h>
#include <lz4.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace nexus {
namespace {

constexpr std::size_t kBlockBytes = 8192;  // the filter's default block, which readers take from the header

void putBigEndian(std::byte* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::byte>(value >> (8 * (bytes - 1 - i)));
}

// Transposes an 8 x 8 bit matrix held in a word, row i in byte i: afterwards byte j holds bit j
// of every row, row i at bit i.
std::uint64_t transpose8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x ^= t ^ (t << 28);
  return x;
}

// Bit-transposes `count` values (a multiple of 8) from `values`, of which the first `real` are
// given and the rest zero, into width * 8 rows of count / 8 bytes. Byte k of the values is
// gathered first; sixteen of those bytes give two bytes of each of their eight bit rows, the
// high bits taken at once (SSE2's movemask), the rest shifted up in turn.
void transposeBlock(const std::uint64_t* values, std::size_t real, std::size_t count, int width, std::byte* out,
                    std::uint8_t* bytes) {
  const std::size_t rowBytes = count / 8;
  for (int k = 0; k < width; ++k) {
    const int shift = 8 * k;
    for (std::size_t i = 0; i < real; ++i) bytes[i] = static_cast<std::uint8_t>(values[i] >> shift);
    std::memset(bytes + real, 0, count - real);
    std::byte* rows = out + static_cast<std::size_t>(k) * 8 * rowBytes;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      for (int b = 7; b >= 0; --b) {
        const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(v));
        std::memcpy(rows + static_cast<std::size_t>(b) * rowBytes + i / 8, &bits, 2);
        v = _mm_add_epi8(v, v);
      }
    }
    if (i < count) {  // eight left
      std::uint64_t x;
      std::memcpy(&x, bytes + i, 8);
      x = transpose8(x);
      for (int b = 0; b < 8; ++b)
        rows[static_cast<std::size_t>(b) * rowBytes + i / 8] = static_cast<std::byte>(x >> (8 * b));
    }
  }
}

}  // namespace

void packBitshuffleLz4(const std::uint64_t* values, std::size_t n, std::size_t rows, int width,
                       std::vector<std::byte>& planes, std::vector<std::byte>& out) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t blockRows = kBlockBytes / w;
  const std::size_t blocks = rows / blockRows + 1;
  out.resize(12 + blocks * (4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(kBlockBytes)))) + 8 * w);
  putBigEndian(out.data(), rows * w, 8);
  putBigEndian(out.data() + 8, kBlockBytes, 4);
  planes.resize(kBlockBytes);
  std::array<std::uint8_t, kBlockBytes> gathered;
  std::size_t size = 12;
  std::size_t at = 0;
  // Whole blocks, then what is left of the last multiple of eight as one smaller block.
  while (rows - at >= 8) {
    const std::size_t count = std::min(blockRows, (rows - at) / 8 * 8);
    const std::size_t real = at < n ? std::min(count, n - at) : 0;
    transposeBlock(values + at, real, count, width, planes.data(), gathered.data());
    const int packed = LZ4_compress_default(reinterpret_cast<const char*>(planes.data()),
                                            reinterpret_cast<char*>(out.data() + size + 4), static_cast<int>(count * w),
                                            LZ4_compressBound(static_cast<int>(count * w)));
    putBigEndian(out.data() + size, static_cast<std::uint64_t>(packed), 4);
    size += 4 + static_cast<std::size_t>(packed);
    at += count;
  }
  for (; at < rows; ++at) {
    const std::uint64_t v = at < n ? values[at] : 0;
    for (std::size_t k = 0; k < w; ++k) out[size++] = static_cast<std::byte>(v >> (8 * k));
  }
  out.resize(size);
}

}  // namespace nexus
