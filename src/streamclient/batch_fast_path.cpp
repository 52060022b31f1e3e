// The quick path of the batch parser: events in the service's own form, read without simdjson.
// Every byte of every event goes through parseFast, so what it uses is here, where it is
// compiled, and inlined.

#include <bit>
#include <cstring>

#include "streamclient/batch_parser.h"

namespace streamclient {
namespace {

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

}  // namespace

void BatchParser::learn(std::size_t position, types::Field f) {
  const auto name = types::kFieldNames[static_cast<std::size_t>(f)];
  std::array<char, Expected::kWindow> bytes{};
  std::array<unsigned char, Expected::kWindow> mask{};
  std::memcpy(bytes.data(), name.data(), name.size());
  bytes[name.size()] = '"';
  std::memset(mask.data(), 0xFF, name.size() + 1);
  auto& e = order_[position];
  std::memcpy(e.bytes.data(), bytes.data(), Expected::kWindow);
  std::memcpy(e.mask.data(), mask.data(), Expected::kWindow);
  e.field = f;
  e.length = static_cast<std::uint32_t>(name.size() + 1);
  ordered_ = position + 1;
}

std::size_t BatchParser::parseFast(std::string_view events, types::Columns& into, std::int64_t& count,
                                   const Sink* sink) {
  if (fields_ == 0 || ordered_ != static_cast<std::size_t>(std::popcount(fields_))) return 0;
  const char* const begin = events.data();
  const char* const end = begin + events.size();
  const char* p = begin;
  const char* done = begin;  // after the last event read whole, with what follows it checked
  while (p < end && *p == '{') {
    ++p;
    const std::size_t row = into.size;
    for (std::size_t k = 0; k < ordered_; ++k) {
      const auto& e = order_[k];
      const std::size_t key = e.length;
      // '"', the key and its quote, ':', at least one digit
      if (static_cast<std::size_t>(end - p) < key + 3 || *p != '"' || p[key + 1] != ':') {
        return static_cast<std::size_t>(done - begin);
      }
      // Near the chunk's end the window would read past it: there the key's own bytes are compared.
      if (static_cast<std::size_t>(end - p) > Expected::kWindow) {
        if (!e.matches(p + 1)) return static_cast<std::size_t>(done - begin);
      } else if (std::memcmp(p + 1, e.bytes.data(), key) != 0) {
        return static_cast<std::size_t>(done - begin);
      }
      std::uint64_t value;
      p = readUnsigned(p + key + 2, end, value);
      // A value ends with the comma before the next key or the brace.
      const char closing = k + 1 < ordered_ ? ',' : '}';
      if (p == nullptr || p == end || *p != closing) return static_cast<std::size_t>(done - begin);
      ++p;
      into.values[static_cast<std::size_t>(e.field)][row] = value;
    }
    // The event counts once what follows it is known to be the next event or the chunk's end.
    if (p != end && (*p != ',' || p + 1 == end || p[1] != '{')) return static_cast<std::size_t>(done - begin);
    into.size = row + 1;
    ++count;
    if (p != end) ++p;
    done = p;
    if (into.full()) {
      if (sink == nullptr) break;  // the caller reads on from here
      handOn(*sink);
    }
  }
  return static_cast<std::size_t>(done - begin);
}

}  // namespace streamclient
