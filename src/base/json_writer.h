#pragma once
// Compact JSON writing with the service's rules: no blanks, keys in the order written, integers in
// plain decimal, and inside strings <, >, & as \u003c, \u003e, \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, control characters escaped, invalid UTF-8 replaced by U+FFFD.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Appends s as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view s);

// Appends an integer in plain decimal.
template <class Int>
void appendJsonInteger(std::string& out, Int value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// Writes one compact document into a string; commas between members and elements are placed
// by the writer.
//
//   JsonWriter w(out);
//   w.beginObject().key("type").string("series-end").endObject();
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }

  JsonWriter& key(std::string_view name) {
    separate();
    appendJsonString(out_, name);
    out_.push_back(':');
    afterKey_ = true;
    return *this;
  }
  JsonWriter& string(std::string_view s) {
    separate();
    appendJsonString(out_, s);
    return *this;
  }
  template <class Int>
  JsonWriter& integer(Int value) {
    separate();
    appendJsonInteger(out_, value);
    return *this;
  }
  // An already written JSON value, appended as it is.
  JsonWriter& raw(std::string_view json) {
    separate();
    out_.append(json);
    return *this;
  }

 private:
  JsonWriter& open(char bracket) {
    separate();
    out_.push_back(bracket);
    first_ = true;
    return *this;
  }
  JsonWriter& close(char bracket) {
    out_.push_back(bracket);
    first_ = false;
    return *this;
  }
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_) {
      out_.push_back(',');
    }
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace base
