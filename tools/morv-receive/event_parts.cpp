#include "morv-receive/event_parts.h"

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace receive {
namespace {

constexpr std::string_view kOpening = "{\"events\":[";
constexpr std::string_view kClosing = "]}";

// Counts the bytes equal to `c`: a batch runs to hundreds of megabytes, so sixteen at a time.
std::int64_t countByte(std::string_view s, char c) {
  std::int64_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  while (s.size() - i >= 16) {
    // Each byte lane counts its matches (a match is -1, subtracted) for up to 255 rounds before
    // the lanes are summed, so no lane overflows.
    const std::size_t rounds = std::min<std::size_t>((s.size() - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t r = 0; r < rounds; ++r, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, needle));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());  // two sums of eight lanes
    n += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  }
#endif
  for (; i < s.size(); ++i) n += s[i] == c ? 1 : 0;
  return n;
}

}  // namespace

void EventCounter::add(std::string_view piece) {
  if (head_.size() < kOpening.size()) head_.append(piece.substr(0, kOpening.size() - head_.size()));
  if (piece.size() >= 2) {
    tail_[0] = piece[piece.size() - 2];
    tail_[1] = piece[piece.size() - 1];
  } else if (piece.size() == 1) {
    tail_[0] = tail_[1];
    tail_[1] = piece[0];
  }
  braces_ += countByte(piece, '{');
  bytes_ += static_cast<std::int64_t>(piece.size());
}

std::optional<std::int64_t> EventCounter::count() const {
  const auto minimum = static_cast<std::int64_t>(kOpening.size() + kClosing.size());
  if (head_ != kOpening || bytes_ < minimum || std::string_view(tail_, 2) != kClosing) return std::nullopt;
  return braces_ - 1;  // the opening's own brace
}

}  // namespace receive
