#include "types/event.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace types {
namespace {

// Keys are copied as one fixed 16-byte block (no call to memcpy with a size known only at run
// time), and the write position then moves by the key's real length.
constexpr std::size_t kKeyBlock = 16;

struct JsonKey {
  char text[kKeyBlock];
  std::size_t size;
};

// "\"channel\":" and so on, ready to copy.
constexpr std::array<JsonKey, kEventFieldCount> makeKeys() {
  std::array<JsonKey, kEventFieldCount> keys{};
  for (std::size_t i = 0; i < kEventFieldCount; ++i) {
    auto& k = keys[i];
    std::size_t n = 0;
    k.text[n++] = '"';
    for (char c : kEventFieldKeys[i]) k.text[n++] = c;
    k.text[n++] = '"';
    k.text[n++] = ':';
    k.size = n;
  }
  return keys;
}
constexpr auto kKeys = makeKeys();
static_assert(std::ranges::all_of(kEventFieldKeys, [](std::string_view k) { return k.size() + 3 <= kKeyBlock; }));
constexpr auto kCounterKeyText = [] {
  std::array<char, kFields[kMillisecond].key.size() + 3> text{};
  text.front() = '"';
  std::ranges::copy(kFields[kMillisecond].key, text.begin() + 1);
  text[text.size() - 2] = '"';
  text.back() = ':';
  return text;
}();
constexpr std::string_view kCounterKey(kCounterKeyText.data(), kCounterKeyText.size());

// Decimal digits of every value below 10000, twice: without leading zeros (left-aligned, with
// their count) and padded to four. Most fields of an event are that small or have at most eight
// digits; the table turns them into one or two 4-byte copies instead of a division per digit pair.
struct SmallNumbers {
  struct Digits {
    char text[4];
    std::uint8_t size;
  };
  std::array<Digits, 10000> plain{};
  std::array<std::array<char, 4>, 10000> padded{};

  constexpr SmallNumbers() {
    for (unsigned v = 0; v < 10000; ++v) {
      const char d[4] = {static_cast<char>('0' + v / 1000), static_cast<char>('0' + v / 100 % 10),
                         static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
      const std::uint8_t size = v >= 1000 ? 4 : v >= 100 ? 3 : v >= 10 ? 2 : 1;
      for (unsigned i = 0; i < 4; ++i) {
        padded[v][i] = d[i];
        plain[v].text[i] = i < size ? d[4 - size + i] : '\0';
      }
      plain[v].size = size;
    }
  }
};
constexpr SmallNumbers kSmall;

// Writes v in decimal; may write up to four bytes beyond the digits (the room of an event
// allows for it). Always inlined: at -O2 (RelWithDebInfo, what `make run` builds) g++ would
// otherwise call it for every value, and writing an event took a third longer.
[[gnu::always_inline]] inline char* writeUnsigned(char* p, std::uint64_t v) {
  if (v < 10000) {
    const auto& d = kSmall.plain[v];
    std::memcpy(p, d.text, 4);
    return p + d.size;
  }
  if (v < 100000000) {
    const auto& high = kSmall.plain[v / 10000];
    std::memcpy(p, high.text, 4);
    p += high.size;
    std::memcpy(p, kSmall.padded[v % 10000].data(), 4);
    return p + 4;
  }
  return std::to_chars(p, p + 20, v).ptr;
}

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
  char* p = out;
  *p++ = '{';
  for (std::size_t i = 0; i < kEventFieldCount; ++i) {
    if ((event.present >> i & 1u) == 0) continue;
    std::memcpy(p, kKeys[i].text, kKeyBlock);
    p += kKeys[i].size;
    p = writeUnsigned(p, event.values[i]);
    *p++ = ',';
  }
  std::memcpy(p, kCounterKey.data(), kCounterKey.size());
  p += kCounterKey.size();
  p = event.MillisecondCounter >= 0 ? writeUnsigned(p, static_cast<std::uint64_t>(event.MillisecondCounter))
                                    : std::to_chars(p, p + 20, event.MillisecondCounter).ptr;
  *p++ = '}';
  return p;
}

void appendEventJson(std::string& out, const Event& event) {
  const auto start = out.size();
  out.resize(start + kMaxEventJsonSize);
  char* end = writeEventJson(out.data() + start, event);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace types
