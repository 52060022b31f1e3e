#include "nexus/chunk_packer.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>

#include "nexus/bitshuffle_lz4.h"

namespace nexus {
namespace {

// Byte k of value i goes to plane k at position i; one pass over the values per width.
template <int Width>
void shuffle(const std::uint64_t* values, std::size_t n, std::size_t rows, std::byte* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = values[i];
    for (int k = 0; k < Width; ++k) out[static_cast<std::size_t>(k) * rows + i] = static_cast<std::byte>(v >> (8 * k));
  }
  for (int k = 0; k < Width; ++k) std::memset(out + static_cast<std::size_t>(k) * rows + n, 0, rows - n);
}

}  // namespace

struct ChunkPacker::Stream {
  z_stream z{};
  bool ready = false;
};

ChunkPacker::ChunkPacker(std::size_t rows, Compression compression)
    : stream_(std::make_unique<Stream>()), rows_(rows), compression_(compression) {
  if (compression == Compression::kDeflate) {
    stream_->ready = deflateInit2(&stream_->z, kDeflateLevel, Z_DEFLATED, 15, 8, Z_RLE) == Z_OK;
  }
}

ChunkPacker::~ChunkPacker() {
  if (stream_->ready) deflateEnd(&stream_->z);
}

base::Result<std::vector<std::byte>*> ChunkPacker::pack(const std::uint64_t* values, std::size_t n, int width) {
  if (n > rows_) return base::fail(fmt::format("{} values do not fit a chunk of {}", n, rows_));
  if (width != 1 && width != 2 && width != 4 && width != 8) {
    return base::fail(fmt::format("no integer type of {} bytes", width));
  }
  const std::size_t bytes = rows_ * static_cast<std::size_t>(width);
  if (compression_ == Compression::kBitshuffleLz4) {
    packBitshuffleLz4(values, n, rows_, width, shuffled_, packed_);
    return &packed_;
  }
  if (compression_ == Compression::kNone) {
    packed_.resize(bytes);
    for (std::size_t i = 0; i < rows_; ++i) {
      const std::uint64_t v = i < n ? values[i] : 0;
      std::memcpy(packed_.data() + i * static_cast<std::size_t>(width), &v, static_cast<std::size_t>(width));
    }
    return &packed_;
  }
  shuffled_.resize(bytes);
  switch (width) {
    case 1:
      shuffle<1>(values, n, rows_, shuffled_.data());
      break;
    case 2:
      shuffle<2>(values, n, rows_, shuffled_.data());
      break;
    case 4:
      shuffle<4>(values, n, rows_, shuffled_.data());
      break;
    default:
      shuffle<8>(values, n, rows_, shuffled_.data());
      break;
  }
  auto& z = stream_->z;
  if (!stream_->ready) return base::fail("cannot compress a chunk: no compressor");
  if (deflateReset(&z) != Z_OK) return base::fail("cannot compress a chunk: the compressor did not reset");
  packed_.resize(deflateBound(&z, static_cast<uLong>(bytes)));
  z.next_in = reinterpret_cast<Bytef*>(shuffled_.data());
  z.avail_in = static_cast<uInt>(bytes);
  z.next_out = reinterpret_cast<Bytef*>(packed_.data());
  z.avail_out = static_cast<uInt>(packed_.size());
  // The output has room for the worst case, so one call finishes the stream.
  if (const int status = deflate(&z, Z_FINISH); status != Z_STREAM_END) {
    return base::fail(fmt::format("cannot compress a chunk: zlib status {}", status));
  }
  packed_.resize(z.total_out);
  return &packed_;
}

}  // namespace nexus
