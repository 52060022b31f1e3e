/*
 * Maps each compression to its option text and back by scanning one table, so both directions
 * agree; a value or name without a row gives empty text or nullopt.
 */
#include "nexus/compression.h"

#include <array>
#include <utility>

namespace nexus {
namespace {

constexpr std::array<std::pair<Compression, std::string_view>, 3> kNames = {
    {{Compression::kBitshuffleLz4, "bslz4"}, {Compression::kDeflate, "deflate"}, {Compression::kNone, "none"}}};

}  // namespace

std::string_view compressionName(Compression c) {
  for (const auto& [value, name] : kNames) {
    if (value == c) return name;
  }
  return "";
}

std::optional<Compression> compressionNamed(std::string_view name) {
  for (const auto& [value, n] : kNames) {
    if (n == name) return value;
  }
  return std::nullopt;
}

}  // namespace nexus
