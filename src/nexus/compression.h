#pragma once
// How the chunks of a series file are stored, chosen with -compression.

#include <optional>
#include <string_view>

namespace nexus {

enum class Compression {
  kBitshuffleLz4,  // "bslz4": bitshuffle then LZ4, HDF5 filter 32008, the field's fast standard
  kDeflate,        // "deflate": byte shuffle then deflate (level 1), HDF5's own filters
  kNone,           // "none": the values as they are
};

inline constexpr Compression kDefaultCompression = Compression::kBitshuffleLz4;
// HDF5's registered number of the bitshuffle filter; readers need its plugin.
inline constexpr int kBitshuffleFilter = 32008;

std::string_view compressionName(Compression c);
std::optional<Compression> compressionNamed(std::string_view name);

}  // namespace nexus
