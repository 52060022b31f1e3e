#include "base/duration.h"

#include <cstdint>
#include <string_view>

namespace base {
namespace {

// Writes text right to left into a small buffer.
class Backwards {
 public:
  void put(char c) { buf_[--pos_] = c; }
  void put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) put(*it);
  }
  void integer(std::uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // Writes the low `precision` decimal digits of v as a fraction, dropping trailing zeros (and
  // the point if nothing is left), and gives v without them.
  std::uint64_t fraction(std::uint64_t v, int precision) {
    bool print = false;
    for (int i = 0; i < precision; ++i) {
      const auto digit = v % 10;
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  }
  std::string text() const { return std::string(buf_ + pos_, sizeof buf_ - pos_); }

 private:
  char buf_[40];
  std::size_t pos_ = sizeof buf_;
};

}  // namespace

std::string durationText(Duration d) {
  const std::int64_t ns = d.count();
  const bool negative = ns < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  Backwards out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    out.put('s');
    int precision;
    if (u < 1'000) {
      precision = 0;
      out.put('n');
    } else if (u < 1'000'000) {
      precision = 3;
      out.put("\u00b5");
    } else {
      precision = 6;
      out.put('m');
    }
    u = out.fraction(u, precision);
    out.integer(u);
  } else {
    out.put('s');
    u = out.fraction(u, 9);
    out.integer(u % 60);
    u /= 60;
    if (u > 0) {
      out.put('m');
      out.integer(u % 60);
      u /= 60;
      if (u > 0) {
        out.put('h');
        out.integer(u);
      }
    }
  }
  if (negative) out.put('-');
  return out.text();
}

}  // namespace base
