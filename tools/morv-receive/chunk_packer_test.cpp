/*
 * Checks the packer by undoing just the compression with zlib and comparing the shuffled planes,
 * byte by byte, with values shifted and masked here, padding rows included. A second test covers
 * the two refusals and the empty chunk.
 */
#include "morv-receive/chunk_packer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace receive {
namespace {

// Inflates a packed chunk back to its shuffled bytes.
std::vector<unsigned char> inflated(const std::vector<std::byte>& packed, std::size_t bytes) {
  // One byte more than expected, so that a chunk one byte too long shows in the size the caller
  // compares.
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
  // One packer serves the four widths, so the test also runs the reset of the stream between
  // chunks and buffers that change size.
  ChunkPacker packer(rows, 1);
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
  ChunkPacker packer(4, 1);
  const std::uint64_t values[5] = {};
  EXPECT_FALSE(packer.pack(values, 5, 2));  // more values than rows
  EXPECT_FALSE(packer.pack(values, 4, 3));  // no three-byte integer type
  // At width 2 this packs 2 x 4 zero bytes. It also shows that the refusals above leave the packer
  // usable: both return before the zlib stream is touched.
  EXPECT_TRUE(packer.pack(values, 0, 2));   // an empty chunk is all padding
}

}  // namespace
}  // namespace receive
