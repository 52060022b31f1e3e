#include "types/event.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace types {
namespace {

// Numbers are built in 64-bit words and stored whole, the first character in the lowest byte.
static_assert(std::endian::native == std::endian::little);

// Each key is written with the comma that separates it from the field before, ",\"x\":", as one
// fixed-size block (8, 16 or 32 bytes: no call to memcpy with a size known only at run time); the
// write position then moves by the key's real length and the value is written over the rest. The
// first block's comma becomes the '{' once the event is written. The counter's block carries a
// '-' after the colon, kept only for a negative counter.
constexpr std::size_t kKeyRoom = 32;

struct JsonKey {
  char text[kKeyRoom];
  std::size_t size;   // the key's own characters: comma, quoted name, colon
  std::size_t block;  // the bytes copied
};

constexpr JsonKey makeKey(std::string_view name, bool signedValue) {
  JsonKey k{};
  std::size_t n = 0;
  k.text[n++] = ',';
  k.text[n++] = '"';
  for (char c : name) k.text[n++] = c;
  k.text[n++] = '"';
  k.text[n++] = ':';
  k.size = n;
  if (signedValue) k.text[n++] = '-';
  k.block = n <= 8 ? 8 : n <= 16 ? 16 : 32;
  return k;
}

constexpr std::array<JsonKey, kFieldCount> kKeys = [] {
  std::array<JsonKey, kFieldCount> keys{};
  for (std::size_t i = 0; i < kFieldCount; ++i) keys[i] = makeKey(kFields[i].key, i == kMillisecond);
  return keys;
}();
static_assert(std::ranges::all_of(kFields, [](const FieldDescription& f) { return f.key.size() + 5 <= kKeyRoom; }));

template <std::size_t field>
[[gnu::always_inline]] inline char* writeKey(char* p) {
  std::memcpy(p, kKeys[field].text, kKeys[field].block);
  return p + kKeys[field].size;
}

// The digits of every value below 2^16, without leading zeros, in bytes 0 to 4 of an entry, and
// their count in byte 7: one load, one 8-byte store and a shift write such a number. Half the
// fields are 16 bits wide (kFields), and in the default layout the time tag and the counter stay
// below 2^16 too. A field's digit count changes from event to event (a random 14-bit coordinate
// has five digits two times in five), which costs a mispredicted branch wherever the writer tests
// a value against a power of ten; the table tests nothing. It takes 512 KiB, of which an event of
// the default layout touches the 128 KiB below 2^14.
constexpr unsigned kDirectBits = 16;
constexpr std::uint32_t kDirectLimit = 1u << kDirectBits;

struct DirectDigits {
  std::array<std::uint64_t, kDirectLimit> entries{};

  // Each entry from the one of v / 10, with the last digit appended: few enough steps for the
  // compilers' limits on constant evaluation.
  constexpr DirectDigits() {
    for (std::uint32_t v = 0; v < kDirectLimit; ++v) {
      const std::uint64_t last = '0' + v % 10;
      if (v < 10) {
        entries[v] = std::uint64_t{1} << 56 | last;
        continue;
      }
      const std::uint64_t before = entries[v / 10];
      const std::uint64_t count = before >> 56;
      entries[v] = (before + (std::uint64_t{1} << 56)) | last << (8 * count);
    }
  }
};
constexpr DirectDigits kDirect;

[[gnu::always_inline]] inline char* writeDirect(char* p, std::uint32_t v) {
  const std::uint64_t entry = kDirect.entries[v];
  std::memcpy(p, &entry, 8);
  return p + (entry >> 56);
}

// "00" to "99": the four-digit groups that follow the first one are written two digits at a time
// with their zeros, from a table of 200 bytes.
constexpr auto kDigitPairs = [] {
  std::array<std::uint16_t, 100> pairs{};
  for (unsigned v = 0; v < 100; ++v) pairs[v] = static_cast<std::uint16_t>(('0' + v / 10) | ('0' + v % 10) << 8);
  return pairs;
}();

// v < 10^4 as four digits with leading zeros. The divisions are by constants: a multiplication
// and a shift each.
[[gnu::always_inline]] inline char* writeFour(char* p, std::uint32_t v) {
  const std::uint32_t high = v / 100;
  const std::uint32_t digits = kDigitPairs[high] | std::uint32_t{kDigitPairs[v - high * 100]} << 16;
  std::memcpy(p, &digits, 4);
  return p + 4;
}

[[gnu::always_inline]] inline char* writeEight(char* p, std::uint32_t v) {
  const std::uint32_t high = v / 10000;
  p = writeFour(p, high);
  return writeFour(p, v - high * 10000);
}

// Any value, up to twenty digits: the leading group of up to five digits through the table, the
// groups after it with their zeros. The way of the 64-bit field above 10^8 and of a value beyond
// its field's width; out of line, as most fields never take it.
[[gnu::noinline]] char* write64(char* p, std::uint64_t v) {
  constexpr std::uint64_t e8 = 100000000;
  constexpr std::uint64_t e16 = e8 * e8;
  if (v < kDirectLimit) return writeDirect(p, static_cast<std::uint32_t>(v));
  if (v < e8) {
    const auto low = static_cast<std::uint32_t>(v);
    const std::uint32_t high = low / 10000;
    return writeFour(writeDirect(p, high), low - high * 10000);
  }
  if (v < e16) {
    p = write64(p, v / e8);
  } else {
    p = writeDirect(p, static_cast<std::uint32_t>(v / e16));  // at most 1844
    p = writeEight(p, static_cast<std::uint32_t>(v / e8 % e8));
  }
  return writeEight(p, static_cast<std::uint32_t>(v % e8));
}

// The key, and for the counter the sign after it: all that comes before the digits.
template <std::size_t field>
[[gnu::always_inline]] inline char* writeKeyOnly(char* p, bool negative) {
  p = writeKey<field>(p);
  if constexpr (field == kMillisecond) p += negative;
  return p;
}

// The key and then v < 2^16. Where the key has at most 11 characters, its block and the table
// entry go out together in one 16-byte store instead of two stores: stores to the batch buffer
// are the larger part of the writer's time.
template <std::size_t field>
[[gnu::always_inline]] inline char* writeKeyAndDirect(char* p, std::uint32_t v, bool negative) {
#if defined(__SSE2__)
  constexpr std::size_t keySize = kKeys[field].size;
  if constexpr (field != kMillisecond && keySize + 5 <= 16) {
    const std::uint64_t entry = kDirect.entries[v];
    __m128i key;
    std::memcpy(&key, kKeys[field].text, sizeof key);
    const __m128i digits = _mm_slli_si128(_mm_cvtsi64_si128(static_cast<long long>(entry)), keySize);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(key, digits));
    return p + keySize + (entry >> 56);
  }
#endif
  return writeDirect(writeKeyOnly<field>(p, negative), v);
}

// A field's key and value. Which way a value takes is tested on its size, but a field's values
// come from a fixed slice of the detector's word, so each field keeps to one way and the tests are
// predicted; the field's width (kFields) leaves out the ways it cannot need, and a value beyond it
// (a field may be configured wider than the stream declares) takes write64.
template <std::size_t field>
[[gnu::always_inline]] inline char* writeMember(char* p, std::uint64_t v, bool negative = false) {
  constexpr int bits = kFields[field].storedBits;
  if (v < kDirectLimit) return writeKeyAndDirect<field>(p, static_cast<std::uint32_t>(v), negative);
  if constexpr (bits > static_cast<int>(kDirectBits)) {
    if (v < 100000000) {
      const auto high = static_cast<std::uint32_t>(v) / 10000;
      p = writeKeyAndDirect<field>(p, high, negative);
      return writeFour(p, static_cast<std::uint32_t>(v) - high * 10000);
    }
    if (bits <= 32 && v <= std::numeric_limits<std::uint32_t>::max()) {
      const auto high = static_cast<std::uint32_t>(v) / 100000000;  // at most 42
      p = writeKeyAndDirect<field>(p, high, negative);
      return writeEight(p, static_cast<std::uint32_t>(v) - high * 100000000);
    }
  }
  return write64(writeKeyOnly<field>(p, negative), v);
}

template <std::size_t field>
[[gnu::always_inline]] inline char* writeField(char* p, unsigned present, const Event& event) {
  if ((present >> field & 1u) == 0) return p;
  return writeMember<field>(p, event.values[field]);
}

template <std::size_t... field>
[[gnu::always_inline]] inline char* writeFields(char* p, const Event& event, std::index_sequence<field...>) {
  const unsigned present = event.present;  // once: the stores below might alias the event
  ((p = writeField<field>(p, present, event)), ...);
  return p;
}

// The counter's block ends in a '-', which a non-negative value writes over.
[[gnu::always_inline]] inline char* writeCounter(char* p, std::int64_t v) {
  const bool negative = v < 0;
  const auto bits = static_cast<std::uint64_t>(v);
  return writeMember<kMillisecond>(p, negative ? 0 - bits : bits, negative);
}

// The most writeEventJson touches: every field and the counter at twenty digits, plus the largest
// store past the end of the text (a key block, or the 8 bytes of a table entry).
constexpr std::size_t kLongestReach = [] {
  std::size_t n = 2;  // the counter's '-' and the closing '}'
  for (const auto& k : kKeys) n += k.size + 20;
  return n + kKeyRoom;
}();
static_assert(kLongestReach <= kMaxEventJsonSize);

}  // namespace

std::string Event::String() const {
  std::string out = "{";
  for (std::size_t i = 0; i < kEventFieldCount; ++i) {
    if (i > 0) out.push_back(' ');
    out.append(kEventFieldNames[i]).push_back(':');
    if (auto v = get(static_cast<EventField>(i))) {
      out.append(std::to_string(*v));
    } else {
      out.append("<nil>");
    }
  }
  out.push_back('}');
  return out;
}

char* writeEventJson(char* out, const Event& event) {
  char* p = writeFields(out, event, std::make_index_sequence<kEventFieldCount>{});
  p = writeCounter(p, event.MillisecondCounter);
  *p++ = '}';
  *out = '{';  // over the first key's comma
  return p;
}

void appendEventJson(std::string& out, const Event& event) {
  const auto start = out.size();
  out.resize(start + kMaxEventJsonSize);
  char* end = writeEventJson(out.data() + start, event);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace types
