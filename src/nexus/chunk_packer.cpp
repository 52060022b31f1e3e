/*
 * Packs a chunk in one of three ways. Values given whole are first split into byte planes, and
 * both forms then go through the plane version, which checks the arguments and branches on the
 * compression. The buffers and the zlib stream are members reused from call to call, so one packer
 * must not serve two calls at once.
 */
#include "nexus/chunk_packer.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <cstring>

#include "nexus/bitshuffle_lz4.h"

namespace nexus {

// Held on the heap at a fixed address, because zlib's state points back to its z_stream.
struct ChunkPacker::Stream {
  z_stream z{};
  bool ready = false;
};

ChunkPacker::ChunkPacker(std::size_t rows, Compression compression)
    : stream_(std::make_unique<Stream>()), rows_(rows), compression_(compression) {
  if (compression == Compression::kDeflate) {
    // A constructor returns no error, so a failed start is only noted here; pack reports it when
    // it needs the compressor.
    stream_->ready = deflateInit2(&stream_->z, kDeflateLevel, Z_DEFLATED, 15, 8, Z_RLE) == Z_OK;
  }
}

ChunkPacker::~ChunkPacker() {
  if (stream_->ready) deflateEnd(&stream_->z);
}

base::Result<std::vector<std::byte>*> ChunkPacker::pack(const std::uint64_t* values, std::size_t n, int width) {
  // Bad arguments must stop before the planes are sized and filled. The null planes are never
  // read, because the other pack refuses the same arguments first.
  if (n > rows_ || (width != 1 && width != 2 && width != 4 && width != 8))
    return pack(static_cast<const std::uint8_t* const*>(nullptr), n, width);
  const auto w = static_cast<std::size_t>(width);
  planes_.resize(n * w);
  std::array<const std::uint8_t*, 8> planes{};
  for (std::size_t k = 0; k < w; ++k) {
    std::uint8_t* plane = planes_.data() + k * n;
    // At width 2 the value 0x1234 puts 0x34 in plane 0 and 0x12 in plane 1; higher bytes are
    // dropped.
    for (std::size_t i = 0; i < n; ++i) plane[i] = static_cast<std::uint8_t>(values[i] >> (8 * k));
    planes[k] = plane;
  }
  return pack(planes.data(), n, width);
}

base::Result<std::vector<std::byte>*> ChunkPacker::pack(const std::uint8_t* const* planes, std::size_t n, int width) {
  if (n > rows_) return base::fail(fmt::format("{} values do not fit a chunk of {}", n, rows_));
  if (width != 1 && width != 2 && width != 4 && width != 8) {
    return base::fail(fmt::format("no integer type of {} bytes", width));
  }
  const auto w = static_cast<std::size_t>(width);
  const std::size_t bytes = rows_ * w;
  // Reads zero both for rows past the values and for a null plane.
  const auto byteOf = [&](std::size_t k, std::size_t i) {
    return i < n && planes[k] != nullptr ? static_cast<std::byte>(planes[k][i]) : std::byte{0};
  };
  if (compression_ == Compression::kBitshuffleLz4) {
    packBitshuffleLz4(planes, n, rows_, width, shuffled_, packed_);
    return &packed_;
  }
  if (compression_ == Compression::kNone) {
    packed_.resize(bytes);
    for (std::size_t i = 0; i < rows_; ++i) {
      for (std::size_t k = 0; k < w; ++k) packed_[i * w + k] = byteOf(k, i);
    }
    return &packed_;
  }
  // The planes one after the other, each as long as the chunk.
  shuffled_.resize(bytes);
  for (std::size_t k = 0; k < w; ++k) {
    std::byte* plane = shuffled_.data() + k * rows_;
    if (planes[k] != nullptr) std::memcpy(plane, planes[k], n);
    // With 5 rows and 3 values, a given plane gets 2 zeros after its copy and a null plane gets 5.
    std::memset(plane + (planes[k] != nullptr ? n : 0), 0, rows_ - (planes[k] != nullptr ? n : 0));
  }
  auto& z = stream_->z;
  if (!stream_->ready) return base::fail("cannot compress a chunk: no compressor");
  // The reset starts a new zlib stream, so each chunk inflates on its own, while the compressor's
  // memory is kept.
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
  // The buffer was sized for the worst case; total_out counts from the reset, so it is this
  // chunk's length.
  packed_.resize(z.total_out);
  return &packed_;
}

}  // namespace nexus
