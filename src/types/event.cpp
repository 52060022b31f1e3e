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
constexpr std::string_view kCounterKey = "\"millisecond_counter\":";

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
    p = std::to_chars(p, p + 20, event.values[i]).ptr;
    *p++ = ',';
  }
  std::memcpy(p, kCounterKey.data(), kCounterKey.size());
  p += kCounterKey.size();
  p = std::to_chars(p, p + 20, event.MillisecondCounter).ptr;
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
