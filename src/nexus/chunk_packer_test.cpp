#include "nexus/chunk_packer.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <vector>

#include "nexus/bitshuffle_lz4.h"

namespace nexus {
namespace {

// Inflates a packed chunk back to its shuffled bytes.
std::vector<unsigned char> inflated(const std::vector<std::byte>& packed, std::size_t bytes) {
  std::vector<unsigned char> out(bytes + 1);
  uLongf size = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(packed.data()), packed.size()), Z_OK);
  out.resize(size);
  return out;
}

TEST(ChunkPacker, ShufflesNarrowedBytesIntoPlanesAndPadsWithZeros) {
  struct Case {
    int width;
    std::vector<std::uint64_t> values;
  };
  const Case cases[] = {
      {1, {0x12, 0xff, 0x00}},
      {2, {0x1234, 0xabcd, 0x0001}},
      {4, {0x12345678, 0xfedcba98, 0x1}},
      {8, {0x0123456789abcdef, 0xffffffffffffffff, 0x0}},
  };
  const std::size_t rows = 5;  // two rows past the values
  ChunkPacker packer(rows, Compression::kDeflate);
  for (const auto& c : cases) {
    auto packed = packer.pack(c.values.data(), c.values.size(), c.width);
    ASSERT_TRUE(packed) << c.width;
    const auto bytes = inflated(**packed, rows * static_cast<std::size_t>(c.width));
    ASSERT_EQ(bytes.size(), rows * static_cast<std::size_t>(c.width)) << c.width;
    for (std::size_t k = 0; k < static_cast<std::size_t>(c.width); ++k) {
      for (std::size_t i = 0; i < rows; ++i) {
        const auto expected = static_cast<unsigned>(i < c.values.size() ? (c.values[i] >> (8 * k)) & 0xff : 0);
        EXPECT_EQ(bytes[k * rows + i], expected) << "width " << c.width << " byte " << k << " row " << i;
      }
    }
  }
}

TEST(ChunkPacker, RefusesWhatNoChunkHolds) {
  for (auto c : {Compression::kDeflate, Compression::kBitshuffleLz4, Compression::kNone}) {
    ChunkPacker packer(8, c);
    const std::uint64_t values[9] = {};
    EXPECT_FALSE(packer.pack(values, 9, 2)) << compressionName(c);  // more values than rows
    EXPECT_FALSE(packer.pack(values, 8, 3)) << compressionName(c);  // no three-byte integer type
    EXPECT_TRUE(packer.pack(values, 0, 2)) << compressionName(c);   // an empty chunk is all padding
  }
}

TEST(ChunkPacker, UncompressedIsTheNarrowedValuesPaddedWithZeros) {
  ChunkPacker packer(4, Compression::kNone);
  const std::uint64_t values[] = {0x1234, 0xabcd, 0x0001};
  auto packed = packer.pack(values, 3, 2);
  ASSERT_TRUE(packed);
  const std::vector<unsigned char> want = {0x34, 0x12, 0xcd, 0xab, 0x01, 0x00, 0x00, 0x00};
  ASSERT_EQ((*packed)->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(static_cast<unsigned>((**packed)[i]), want[i]) << i;
}

// The bitshuffle layout, block by block: the header, each block's LZ4 stream of bit rows, the
// values after the last multiple of eight as they are. h5py reads these chunks through the
// filter's own plugin in the end-to-end test; here the rows are checked bit by bit.
TEST(ChunkPacker, BitshuffleBlocksHoldBitRowsOfTheNarrowedValues) {
  struct Case {
    int width;
    std::size_t rows;
    std::size_t n;
  };
  for (const auto& c : {Case{1, 8192 + 8 + 3, 8000}, Case{2, 4096 * 2 + 16, 4096 * 2 + 16}, Case{4, 2048 + 5, 2050},
                        Case{8, 1024 * 3, 1500}}) {
    std::vector<std::uint64_t> values(c.n);
    for (std::size_t i = 0; i < c.n; ++i) values[i] = (i * 0x9E3779B97F4A7C15ull) >> (64 - 8 * c.width);
    ChunkPacker packer(c.rows, Compression::kBitshuffleLz4);
    auto packed = packer.pack(values.data(), c.n, c.width);
    ASSERT_TRUE(packed) << c.width;
    const auto& b = **packed;
    auto big = [&](std::size_t at, int bytes) {
      std::uint64_t v = 0;
      for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
      return v;
    };
    const auto w = static_cast<std::size_t>(c.width);
    ASSERT_EQ(big(0, 8), c.rows * w);
    ASSERT_EQ(big(8, 4), 8192u);
    const auto value = [&](std::size_t i) { return i < c.n ? values[i] : 0; };
    std::size_t at = 12;
    std::size_t row = 0;
    for (const std::size_t blockRows = 8192 / w; c.rows - row >= 8;) {
      const std::size_t count = std::min(blockRows, (c.rows - row) / 8 * 8);
      const auto size = big(at, 4);
      std::vector<char> planes(count * w);
      ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(b.data() + at + 4), planes.data(),
                                    static_cast<int>(size), static_cast<int>(planes.size())),
                static_cast<int>(planes.size()))
          << c.width;
      for (std::size_t bitRow = 0; bitRow < 8 * w; ++bitRow) {
        for (std::size_t i = 0; i < count; ++i) {
          const bool bitSet = (static_cast<unsigned char>(planes[bitRow * count / 8 + i / 8]) >> (i % 8) & 1) != 0;
          ASSERT_EQ(bitSet, (value(row + i) >> bitRow & 1) != 0) << c.width << " row " << row + i << " bit " << bitRow;
        }
      }
      at += 4 + size;
      row += count;
    }
    for (; row < c.rows; ++row) {
      for (std::size_t k = 0; k < w; ++k, ++at) {
        ASSERT_EQ(static_cast<std::uint8_t>(b[at]), static_cast<std::uint8_t>(value(row) >> (8 * k))) << row;
      }
    }
    EXPECT_EQ(at, b.size()) << c.width;
  }
}

// A chunk packed from byte planes is the chunk packed from the values, with each compression: a
// missing plane (a field's high bytes that no value of the chunk uses) packs as zeros, and rows
// past the planes' end as zero values.
TEST(ChunkPacker, PlanesPackAsTheValuesTheyHold) {
  constexpr std::size_t kRows = 4096 + 24;
  constexpr std::size_t kN = 3000;
  std::vector<std::uint64_t> values(kN);
  for (std::size_t i = 0; i < kN; ++i) values[i] = (i * 0x9E3779B97F4A7C15ull) >> 40;  // three bytes of four
  std::vector<std::uint8_t> bytes(3 * kN);
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t i = 0; i < kN; ++i) bytes[k * kN + i] = static_cast<std::uint8_t>(values[i] >> (8 * k));
  }
  const std::uint8_t* planes[] = {bytes.data(), bytes.data() + kN, bytes.data() + 2 * kN, nullptr};
  for (auto c : {Compression::kBitshuffleLz4, Compression::kDeflate, Compression::kNone}) {
    SCOPED_TRACE(compressionName(c));
    ChunkPacker fromValues(kRows, c);
    ChunkPacker fromPlanes(kRows, c);
    auto a = fromValues.pack(values.data(), kN, 4);
    auto b = fromPlanes.pack(planes, kN, 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(**a, **b);
  }
}

// The x86-64-v3 build of the transpose writes what the baseline build writes: every width, short
// and partly given blocks (the AVX2 steps of 32 values, then 16, then 8), values of every size.
TEST(ChunkPacker, BitshuffleBuildsForEachProcessorWriteTheSameBytes) {
  const auto wide = bitshuffle::wideTranspose();
  if (wide == nullptr) GTEST_SKIP() << "this processor runs the baseline build only";
  struct Case {
    int width;
    std::size_t rows;
    std::size_t n;
  };
  for (const auto& c : {Case{1, 8192 * 2 + 56 + 3, 8192 + 77}, Case{2, 4096 + 24, 4096 + 24}, Case{4, 2048 * 3, 5000},
                        Case{4, 40, 33}, Case{8, 1024 * 2 + 48, 1024 * 2 + 1}}) {
    std::vector<std::uint64_t> values(c.n);
    std::uint64_t x = 0x243F6A8885A308D3ull;
    for (auto& v : values) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Values of every size up to the width.
      const auto bytes = static_cast<int>(x % static_cast<std::uint64_t>(c.width)) + 1;
      v = bytes == 8 ? x : (x >> 3) & ((std::uint64_t{1} << (8 * bytes)) - 1);
    }
    const auto w = static_cast<std::size_t>(c.width);
    std::vector<std::uint8_t> bytes(c.n * w);
    std::vector<const std::uint8_t*> planes(w);
    for (std::size_t k = 0; k < w; ++k) {
      for (std::size_t i = 0; i < c.n; ++i) bytes[k * c.n + i] = static_cast<std::uint8_t>(values[i] >> (8 * k));
      planes[k] = bytes.data() + k * c.n;
    }
    if (w > 1) planes[w - 1] = nullptr;  // a plane of zeros, as a field's unused high bytes are
    std::vector<std::byte> scratch;
    std::vector<std::byte> plain;
    std::vector<std::byte> wideOut;
    packBitshuffleLz4(planes.data(), c.n, c.rows, c.width, scratch, plain, bitshuffle::plainTranspose());
    packBitshuffleLz4(planes.data(), c.n, c.rows, c.width, scratch, wideOut, wide);
    EXPECT_EQ(plain, wideOut) << "width " << c.width << ", rows " << c.rows;
  }
}

}  // namespace
}  // namespace nexus
