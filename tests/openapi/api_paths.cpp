#include "api_paths.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <functional>

namespace openapi {
namespace {

constexpr std::array<std::string_view, 8> kOperations = {"get",     "put",  "post",  "delete",
                                                         "options", "head", "patch", "trace"};

bool isOperation(std::string_view key) { return std::ranges::find(kOperations, key) != kOperations.end(); }

std::size_t indentOf(std::string_view line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

struct KeyLine {
  std::size_t indent = 0;
  std::string key;    // without quotes
  std::string value;  // the rest of the line after "key:", trimmed, without quotes
};

std::string unquoted(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

// The key of a "key:" or "key: value" line; nothing if the line holds no key.
std::optional<KeyLine> keyLineOf(std::string_view line) {
  KeyLine out{.indent = indentOf(line), .key = {}, .value = {}};
  line.remove_prefix(out.indent);
  if (line.empty() || line.front() == '#' || line.front() == '-') return std::nullopt;
  std::size_t colon = 0;
  if (line.front() == '"' || line.front() == '\'') {
    const char quote = line.front();
    const auto end = line.find(quote, 1);
    if (end == std::string_view::npos || end + 1 >= line.size() || line[end + 1] != ':') return std::nullopt;
    out.key = std::string(line.substr(1, end - 1));
    colon = end + 1;
  } else {
    colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.key = std::string(line.substr(0, colon));
  }
  if (colon + 1 < line.size() && line[colon + 1] != ' ') return std::nullopt;
  const auto rest = line.substr(colon + 1);
  const auto start = rest.find_first_not_of(' ');
  if (start != std::string_view::npos) out.value = unquoted(rest.substr(start));
  return out;
}

// Calls `visit` with every key line and the keys of the lines that enclose it, outermost first.
// Block scalars (description: |) hold arbitrary text: everything indented deeper than the key
// that opened them is skipped.
void forEachKey(std::string_view yaml, const std::function<void(const std::vector<KeyLine>&)>& visit) {
  std::vector<KeyLine> stack;
  std::size_t blockIndent = std::string_view::npos;
  while (!yaml.empty()) {
    const auto newline = yaml.find('\n');
    std::string_view line = yaml.substr(0, newline);
    yaml.remove_prefix(newline == std::string_view::npos ? yaml.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;

    const std::size_t indent = indentOf(line);
    if (blockIndent != std::string_view::npos) {
      if (indent > blockIndent) continue;
      blockIndent = std::string_view::npos;
    }
    if (line.ends_with("|") || line.ends_with(">") || line.ends_with("|-") || line.ends_with(">-")) {
      blockIndent = indent;
    }
    auto key = keyLineOf(line);
    if (!key) continue;
    while (!stack.empty() && stack.back().indent >= key->indent) stack.pop_back();
    stack.push_back(std::move(*key));
    visit(stack);
  }
}

std::string upper(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because std::toupper is undefined for negative values other than EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

PathMethods ReadPaths(std::string_view yaml) {
  PathMethods paths;
  forEachKey(yaml, [&](const std::vector<KeyLine>& keys) {
    if (keys.front().key != "paths" || keys.front().indent != 0) return;
    if (keys.size() == 2 && keys[1].indent == 2) paths[keys[1].key];
    if (keys.size() == 3 && keys[1].indent == 2 && keys[2].indent == 4 && isOperation(keys[2].key)) {
      paths[keys[1].key].insert(upper(keys[2].key));
    }
  });
  return paths;
}

OperationStatuses ReadStatuses(std::string_view yaml) {
  OperationStatuses statuses;
  forEachKey(yaml, [&](const std::vector<KeyLine>& keys) {
    if (keys.size() != 5 || keys[0].key != "paths" || keys[0].indent != 0 || !isOperation(keys[2].key) ||
        keys[3].key != "responses") {
      return;
    }
    const std::string& code = keys[4].key;
    unsigned status = 0;
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    if (ec != std::errc() || end != code.data() + code.size()) return;  // "default" or a range
    statuses[{keys[1].key, upper(keys[2].key)}].insert(status);
  });
  return statuses;
}

std::optional<std::string> ReadScalar(std::string_view yaml, const std::vector<std::string>& keys) {
  std::optional<std::string> found;
  forEachKey(yaml, [&](const std::vector<KeyLine>& stack) {
    if (found || stack.size() != keys.size() || stack.front().indent != 0) return;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (stack[i].key != keys[i]) return;
    }
    found = stack.back().value;
  });
  return found;
}

}  // namespace openapi
