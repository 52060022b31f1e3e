#include "streamclient/event_parts.h"

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace streamclient {
namespace {

constexpr std::string_view kOpening = "{\"events\":[";
constexpr std::string_view kClosing = "]}";

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

constexpr int kOpened = static_cast<int>(kOpening.size());

}  // namespace

// A batch runs to hundreds of megabytes.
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

void EventCounter::add(std::string_view piece) {
  addShape(piece);
  braces_ += countByte(piece, '{');
}

void EventCounter::addShape(std::string_view piece) {
  for (std::size_t i = 0; head_ >= 0 && head_ < kOpened && i < piece.size(); ++i) {
    // Blanks may stand between the opening's tokens, not inside its key ("events").
    const bool inKey = head_ >= 2 && head_ <= 8;
    if (!inKey && blank(piece[i])) continue;
    head_ = piece[i] == kOpening[static_cast<std::size_t>(head_)] ? head_ + 1 : -1;
  }
  char last[2];
  int found = 0;
  for (std::size_t i = piece.size(); i > 0 && found < 2; --i) {
    if (!blank(piece[i - 1])) last[found++] = piece[i - 1];
  }
  if (found == 2) {
    tail_[0] = last[1];
    tail_[1] = last[0];
  } else if (found == 1) {
    tail_[0] = tail_[1];
    tail_[1] = last[0];
  }
  if (const std::size_t close = piece.rfind('}'); close != std::string_view::npos) {
    openAfterClose_ = piece.find('{', close) != std::string_view::npos;
  } else if (!openAfterClose_) {
    openAfterClose_ = piece.find('{') != std::string_view::npos;
  }
  bytes_ += static_cast<std::int64_t>(piece.size());
}

std::optional<std::int64_t> EventCounter::count() const {
  return count(braces_ - 1);  // the opening's own brace
}

std::optional<std::int64_t> EventCounter::count(std::int64_t counted) const {
  // The closing's "]" cannot be a character of the opening, so the two never overlap.
  if (head_ != kOpened || std::string_view(tail_, 2) != kClosing) return std::nullopt;
  return counted;
}

std::int64_t EventCounter::wholeEvents() const {
  if (head_ != kOpened) return 0;
  return std::max<std::int64_t>(braces_ - 1 - (openAfterClose_ ? 1 : 0), 0);
}

}  // namespace streamclient
