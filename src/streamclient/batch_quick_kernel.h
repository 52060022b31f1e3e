#pragma once
// The quick path's core (batch_quick.h), included by each file that builds it for one kind of
// processor: batch_fast_path.cpp for the x86-64 baseline, batch_quick_wide.cpp for x86-64-v3.
// Everything here has internal linkage, so that each build keeps its own code for its own
// processor; what the build may use is read from the compiler's macros (__AVX2__, __BMI__,
// __POPCNT__). Every byte of every event goes through it, so all of it is inlined.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "streamclient/batch_quick.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace streamclient::batch {
namespace {  // one copy in each file that includes it, built for that file's processors

// Reads the plain decimal integer at `p`, no further than `end`, into `value`: gives the byte
// after its digits, or nothing (nullptr) where there is none the quick path takes: no digit, a
// leading zero (JSON has none), or more than 64 bits.
[[gnu::always_inline]] inline const char* readUnsigned(const char* p, const char* end, std::uint64_t& value) {
  const char* const digits = p;
  value = 0;
  // Up to eight digits at once, without a branch per digit (the fields are mostly that short).
  if (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t x = word ^ 0x3030303030303030ULL;  // digits become 0..9
    const std::uint64_t odd = (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
    const int n = odd == 0 ? 8 : std::countr_zero(odd) / 8;
    if (n > 0) {
      std::uint64_t v = x << (8 * (8 - n));  // the digits at the top, zeros before them
      v = (v & 0x0F0F0F0F0F0F0F0FULL) * 2561 >> 8;
      v = (v & 0x00FF00FF00FF00FFULL) * 6553601 >> 16;
      value = (v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL >> 32;
      p += n;
    }
  }
  // Nineteen digits always fit 64 bits; a twentieth may not.
  const char* sure = end - digits > 19 ? digits + 19 : end;
  while (p < sure && static_cast<unsigned char>(*p - '0') < 10) {
    value = value * 10 + static_cast<unsigned>(*p++ - '0');
  }
  if (p == sure && p < end && static_cast<unsigned char>(*p - '0') < 10) {
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(*p - '0'), &value)) {
      return nullptr;
    }
    ++p;
  }
  if (p == digits || (*digits == '0' && p - digits > 1)) return nullptr;
  return p;
}

// The bits of the commas and closing braces among the 64 bytes at `p`, the first byte lowest.
[[gnu::always_inline]] inline std::uint64_t markBits(const char* p) {
#if defined(__AVX2__)
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i brace = _mm256_set1_epi8('}');
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const auto lowBits = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(low, comma), _mm256_cmpeq_epi8(low, brace))));
  const auto highBits = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(high, comma), _mm256_cmpeq_epi8(high, brace))));
  return lowBits | static_cast<std::uint64_t>(highBits) << 32;
#elif defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i brace = _mm_set1_epi8('}');
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, comma), _mm_cmpeq_epi8(b, brace)));
    bits |= static_cast<std::uint64_t>(static_cast<unsigned>(m)) << (16 * i);
  }
  return bits;
#else
  std::uint64_t bits = 0;
  for (int i = 0; i < 64; ++i) bits |= static_cast<std::uint64_t>(p[i] == ',' || p[i] == '}') << i;
  return bits;
#endif
}

// Bits set in `x`: the processor's own count where the build may use it, else a few multiplies
// (the library's fallback is a call).
[[gnu::always_inline]] inline unsigned ones(std::uint64_t x) {
#if defined(__POPCNT__)
  return static_cast<unsigned>(__builtin_popcountll(x));
#else
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
#endif
}

// The lowest set bit of `bits`; anything up to 64 once none is left. Without the bit instructions
// the top bit is set aside, so that the value is never zero and the compiler takes no branch for
// that case.
[[gnu::always_inline]] inline std::uint32_t lowestBit(std::uint64_t bits) {
#if defined(__BMI__)
  return static_cast<std::uint32_t>(std::countr_zero(bits));
#else
  return static_cast<std::uint32_t>(__builtin_ctzll(bits | 0x8000000000000000ULL));
#endif
}

// Writes the positions of the bits of `bits`, `base` added, at `out`; gives the end of them. Eight
// are written whatever the count (a block of the service's events holds five or six marks), so
// that only a crowded block takes a branch.
[[gnu::always_inline]] inline std::uint32_t* listBits(std::uint32_t* out, std::uint32_t base, std::uint64_t bits) {
  const unsigned n = ones(bits);
  for (int i = 0; i < 8; ++i) {
    out[i] = base + lowestBit(bits);
    bits &= bits - 1;
  }
  for (unsigned i = 8; i < n; ++i) {
    out[i] = base + lowestBit(bits);
    bits &= bits - 1;
  }
  return out + n;
}

std::size_t findMarks(const char* data, std::size_t from, std::size_t to, std::uint32_t* out) {
  std::uint32_t* p = out;
  std::size_t at = from;
  for (; at + 64 <= to; at += 64) p = listBits(p, static_cast<std::uint32_t>(at), markBits(data + at));
  if (at < to) {
    char last[64] = {};
    std::memcpy(last, data + at, to - at);
    p = listBits(p, static_cast<std::uint32_t>(at), markBits(last));
  }
  return static_cast<std::size_t>(p - out);
}

// 10^k, and the least value of k digits without a leading zero (0 for one digit, where "0" is a
// value).
constexpr std::array<std::uint64_t, 17> kTens = [] {
  std::array<std::uint64_t, 17> t{};
  t[0] = 1;
  for (std::size_t k = 1; k < t.size(); ++k) t[k] = t[k - 1] * 10;
  return t;
}();
constexpr std::array<std::uint64_t, 17> kLeast = [] {
  std::array<std::uint64_t, 17> t{};
  for (std::size_t k = 2; k < t.size(); ++k) t[k] = kTens[k - 1];
  return t;
}();

// The value of the `n` digits at `p` (1 <= n <= 8), read as one word; the bytes after them in
// the word are ignored. Anything but a digit among them sets bits of `bad`.
[[gnu::always_inline]] inline std::uint64_t eightDigits(const char* p, std::size_t n, std::uint64_t& bad) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  const std::uint64_t x = word ^ 0x3030303030303030ULL;  // digits become 0..9
  const unsigned shift = static_cast<unsigned>(64 - 8 * n);
  // The digits to the top, the bytes after them out.
  bad |= ((((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL) << shift;
  std::uint64_t v = x << shift;
  v = (v & 0x0F0F0F0F0F0F0F0FULL) * 2561 >> 8;
  v = (v & 0x00FF00FF00FF00FFULL) * 6553601 >> 16;
  return (v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL >> 32;
}

// The value of the `n` bytes at `p`, which must all be digits of a plain decimal integer of at
// most 64 bits; `bad` is set where they are not. `n` comes from the marks, and is anything where
// the event is not in the service's form: nothing is read then beyond the event's last mark.
// A leading zero shows as a value below the least of its digits.
[[gnu::always_inline]] inline std::uint64_t readDigits(const char* p, std::size_t n, std::uint64_t& bad) {
  std::uint64_t value = 0;
  if (n - 1 < 8) {
    value = eightDigits(p, n, bad);
  } else if (n - 1 < 16) {
    const std::uint64_t high = eightDigits(p, 8, bad);
    value = high * kTens[n - 8] + eightDigits(p + 8, n - 8, bad);
  } else {
    if (n > 20 || readUnsigned(p, p + n, value) != p + n) bad |= 1;
    return value;
  }
  bad |= static_cast<std::uint64_t>(value < kLeast[n]);
  return value;
}

// Whether the bytes at `p` differ from `lead` (nonzero if so); reads Lead::kBytes.
[[gnu::always_inline]] inline std::uint32_t leadDiffers(const char* p, const Lead& lead) {
#if defined(__AVX2__)
  const __m256i got = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i want = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lead.bytes.data()));
  const auto same = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(got, want)));
  return (same & lead.mask) ^ lead.mask;
#elif defined(__SSE2__)
  const auto half = [&](std::size_t h) {
    const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * h));
    const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i*>(lead.bytes.data() + 16 * h));
    const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(got, want)));
    const std::uint32_t mask = lead.mask >> (16 * h) & 0xFFFF;
    return (same & mask) ^ mask;
  };
  std::uint32_t differs = half(0);
  if (lead.mask > 0xFFFF) differs |= half(1);
  return differs;
#else
  return std::memcmp(p, lead.bytes.data(), lead.length) != 0 ? 1 : 0;
#endif
}

// Whether an event's last mark, at `last`, is its closing brace followed by the next event ("},{")
// or the chunk's end (zero if so); reads three bytes.
[[gnu::always_inline]] inline std::uint64_t notFollowed(const Marked& c, std::size_t last) {
  const char* p = c.data + last;
  const auto between = static_cast<std::uint64_t>((p[0] ^ '}') | (p[1] ^ ',') | (p[2] ^ '{'));
  const auto atEnd = static_cast<std::uint64_t>(p[0] ^ '}');
  return last + 1 == c.size ? atEnd : between;
}

#if defined(__AVX2__)

// The wide core reads an event as the plain one does, with the work of each value done in vector
// registers: each lead is compared whole in one step, and the digits of two values at a time are
// checked and converted (bytes to pairs, to fours, to eights) and stored from there. A value of
// more than eight digits (or none) takes the plain way on its own.
template <std::size_t Keys>
std::size_t readEventsOf(Marked& c, const Lead* leads, std::uint64_t* const* out, std::size_t row, std::size_t room,
                         bool& odd) {
  const char* const data = c.data;
  const std::uint32_t* const m = c.marks;
  std::size_t begin = c.begin;
  std::size_t first = c.first;
  std::size_t read = 0;
  odd = false;
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i byTen = _mm_set1_epi16(0x010A);  // the first digit of each pair times 10, the second times 1
  const __m128i byHundred = _mm_set1_epi32(0x00010064);
  const __m128i byTenThousand = _mm_set1_epi32(0x00012710);
  while (read < room && first + Keys <= c.markCount) {
    const std::size_t last = m[first + Keys - 1];
    if (last + kSlack > c.readable) break;
    __m256i leadsSame = _mm256_set1_epi8(-1);
    std::array<std::size_t, Keys> from{};
    unsigned longOnes = 0;  // a bit for each value of more than eight digits, or none
    std::size_t lead = begin;
    // Value k: its lead compared, its digits at the top of `word` as 0..9 and their count.
    const auto take = [&](std::size_t k, std::uint64_t& word, std::size_t& length) {
      const __m256i got = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + lead));
      const __m256i want = _mm256_load_si256(reinterpret_cast<const __m256i*>(leads[k].bytes.data()));
      const __m256i ignored = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(leads[k].ignored.data()));
      leadsSame = _mm256_and_si256(leadsSame, _mm256_or_si256(_mm256_cmpeq_epi8(got, want), ignored));
      from[k] = lead + leads[k].length;
      const std::size_t end = m[first + k];
      const std::size_t n = end - from[k];
      const bool isLong = n - 1 >= 8;
      longOnes |= static_cast<unsigned>(isLong) << k;
      std::uint64_t bytes;
      std::memcpy(&bytes, data + from[k], 8);
      // A long value goes through the vectors as "0", and is read on its own below.
      word = isLong ? 0 : (bytes ^ 0x3030303030303030ULL) << ((64 - 8 * n) & 63);
      length = isLong ? 1 : n;
      lead = end;
    };
    __m128i digitsBad = _mm_setzero_si128();
    // Two values at a time, each pair converted as soon as its digits are at hand.
    for (std::size_t k = 0; k < Keys; k += 2) {
      std::uint64_t low = 0;
      std::uint64_t high = 0;
      std::size_t lowLength = 1;
      std::size_t highLength = 1;
      take(k, low, lowLength);
      if (k + 1 < Keys) take(k + 1, high, highLength);
      const __m128i digits = _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
      digitsBad = _mm_or_si128(digitsBad, _mm_subs_epu8(digits, nine));
      const __m128i pairs = _mm_maddubs_epi16(digits, byTen);
      const __m128i fours = _mm_madd_epi16(pairs, byHundred);
      const __m128i eights = _mm_madd_epi16(_mm_packus_epi32(fours, fours), byTenThousand);
      // A leading zero shows as a value below the least of its digits.
      const __m128i least =
          _mm_set_epi32(0, 0, static_cast<int>(kLeast[highLength]), static_cast<int>(kLeast[lowLength]));
      digitsBad = _mm_or_si128(digitsBad, _mm_cmpgt_epi32(least, eights));
      const __m128i values = _mm_cvtepu32_epi64(eights);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out[k] + row + read), values);
      if (k + 1 < Keys) _mm_storeh_pd(reinterpret_cast<double*>(out[k + 1] + row + read), _mm_castsi128_pd(values));
    }
    std::uint64_t bad = notFollowed(c, last);
    bad |= ~static_cast<std::uint32_t>(_mm256_movemask_epi8(leadsSame));
    bad |= static_cast<std::uint64_t>(_mm_testz_si128(digitsBad, digitsBad) == 0);
    if (longOnes != 0) [[unlikely]] {
      for (std::size_t k = 0; k < Keys; ++k) {
        if ((longOnes >> k & 1) != 0) {
          out[k][row + read] = readDigits(data + from[k], m[first + k] - from[k], bad);
        }
      }
    }
    if (bad != 0) {
      odd = true;
      break;
    }
    ++read;
    begin = last + 2;
    first += Keys + 1;
  }
  c.begin = begin;
  c.first = first;
  return read;
}

std::size_t readEvents(Marked& c, const Lead* leads, std::size_t keys, std::uint64_t* const* out, std::size_t row,
                       std::size_t room, bool& odd) {
  switch (keys) {
    case 1:
      return readEventsOf<1>(c, leads, out, row, room, odd);
    case 2:
      return readEventsOf<2>(c, leads, out, row, room, odd);
    case 3:
      return readEventsOf<3>(c, leads, out, row, room, odd);
    case 4:
      return readEventsOf<4>(c, leads, out, row, room, odd);
    case 5:
      return readEventsOf<5>(c, leads, out, row, room, odd);
    case 6:
      return readEventsOf<6>(c, leads, out, row, room, odd);
    case 7:
      return readEventsOf<7>(c, leads, out, row, room, odd);
    case 8:
      return readEventsOf<8>(c, leads, out, row, room, odd);
    default:
      return readEventsOf<9>(c, leads, out, row, room, odd);
  }
}

#else

// An event's marks are the ends of its values, the last one its closing brace, then the comma
// before the next event. Each event is read whole before it is checked: the bytes of its leads,
// its digits and the "},{" after it. Nothing in an event waits for the value before it, so the
// processor reads many values at once, where a reader byte by byte waits for each value's end to
// find the next key.
std::size_t readEvents(Marked& c, const Lead* leads, std::size_t keys, std::uint64_t* const* out, std::size_t row,
                       std::size_t room, bool& odd) {
  const char* const data = c.data;
  const std::uint32_t* const m = c.marks;
  std::size_t begin = c.begin;
  std::size_t first = c.first;
  std::size_t read = 0;
  odd = false;
  while (read < room && first + keys <= c.markCount) {
    const std::size_t last = m[first + keys - 1];
    if (last + kSlack > c.readable) break;
    std::uint64_t bad = 0;
    std::size_t lead = begin;
    for (std::size_t k = 0; k < keys; ++k) {
      bad |= leadDiffers(data + lead, leads[k]);
      const std::size_t from = lead + leads[k].length;
      const std::size_t end = m[first + k];
      out[k][row + read] = readDigits(data + from, end - from, bad);
      lead = end;
    }
    bad |= notFollowed(c, last);
    if (bad != 0) {
      odd = true;
      break;
    }
    ++read;
    begin = last + 2;
    first += keys + 1;
  }
  c.begin = begin;
  c.first = first;
  return read;
}

#endif

}  // namespace
}  // namespace streamclient::batch
