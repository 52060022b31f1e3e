#include "httpserver/json_body.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>

#include "httpserver/json_scanner.h"
#include "httpserver/text.h"

namespace httpserver {
namespace {

namespace json = boost::json;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Text that is not Unicode reads as U+FFFD, whether it came as bytes or as a lone surrogate
// escape (which the parser would otherwise refuse).
base::Result<json::value> parseValue(std::string_view text) {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value value = json::parse(replaceLoneSurrogateEscapes(text), ec, {}, options);
  if (ec) return base::fail("json: " + ec.message());
  if (value.is_string()) value = json::value(replaceInvalidUtf8(value.get_string()));
  return value;
}

// Moves past one value of a text already known to be valid JSON.
std::size_t skipValue(std::string_view text, std::size_t pos) {
  int depth = 0;
  bool inString = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (inString) {
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return pos + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return pos;  // the end of the enclosing container: a number ended here
      if (--depth == 0) return pos + 1;
    } else if (depth == 0 && (c == ',' || isSpace(c))) {
      return pos;
    }
  }
  return pos;
}

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

bool isValueKey(std::string_view rawKey) {
  auto key = parseValue(rawKey);
  if (!key || !key->is_string()) return false;
  const auto& s = key->get_string();
  constexpr std::string_view kKey = "value";
  if (s.size() != kKey.size()) return false;
  for (std::size_t i = 0; i < kKey.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kKey[i]) return false;
  }
  return true;
}

// The text of the last member of a valid object whose key is "value" in any case. Several
// matches are not merged: the last one is taken, as a reader filling one field would.
std::optional<std::string_view> lastValueMember(std::string_view object) {
  std::optional<std::string_view> found;
  std::size_t pos = skipSpace(object, 1);
  while (pos < object.size() && object[pos] != '}') {
    const std::size_t keyEnd = skipValue(object, pos);
    const std::string_view rawKey = object.substr(pos, keyEnd - pos);
    const std::size_t valueStart = skipSpace(object, skipSpace(object, keyEnd) + 1);
    const std::size_t valueEnd = skipValue(object, valueStart);
    if (isValueKey(rawKey)) found = object.substr(valueStart, valueEnd - valueStart);
    pos = skipSpace(object, valueEnd);
    if (pos < object.size() && object[pos] == ',') pos = skipSpace(object, pos + 1);
  }
  return found;
}

std::string_view kindName(char first) {
  switch (first) {
    case '"':
      return "string";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

}  // namespace

base::Result<std::string_view> firstJsonValue(std::string_view body) {
  JsonScanner scanner;
  for (std::size_t i = 0; i < body.size(); ++i) {
    switch (scanner.step(body[i])) {
      case JsonScanner::Step::Continue:
        break;
      case JsonScanner::Step::EndBefore:
        return body.substr(0, i);
      case JsonScanner::Step::EndWith:
        return body.substr(0, i + 1);
      case JsonScanner::Step::Error:
        return base::fail(scanner.error());
    }
  }
  // A number, or a value followed by nothing, ends with the body.
  if (scanner.step(' ') == JsonScanner::Step::EndBefore) return body;
  if (trimLeft(body).empty()) return base::fail("EOF");
  return base::fail("unexpected EOF");
}

base::Result<std::string_view> valueMemberText(std::string_view body) {
  auto first = firstJsonValue(body);
  if (!first) return std::unexpected(first.error());
  const std::string_view text = trimLeft(*first);
  if (text.front() == 'n') return "null";
  if (text.front() != '{') {
    return base::fail(fmt::format("json: cannot unmarshal {} into a value object", kindName(text.front())));
  }
  return lastValueMember(text).value_or("null");
}

base::Result<json::value> readValueMember(std::string_view body) {
  auto member = valueMemberText(body);
  if (!member) return std::unexpected(member.error());
  return parseValue(*member);
}

JsonKind kindOf(std::string_view value) {
  if (value.empty()) return JsonKind::Null;
  switch (value.front()) {
    case '"':
      return JsonKind::String;
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case 't':
    case 'f':
      return JsonKind::Bool;
    case 'n':
      return JsonKind::Null;
    default:
      return JsonKind::Number;
  }
}

}  // namespace httpserver
