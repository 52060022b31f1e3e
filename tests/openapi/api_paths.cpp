#include "api_paths.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace openapi {
namespace {

constexpr std::array<std::string_view, 8> kOperations = {"get",     "put",  "post",  "delete",
                                                         "options", "head", "patch", "trace"};

std::size_t indentOf(std::string_view line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

// The key of a "key:" or "key: value" line, without quotes; empty if the line holds no key.
std::string keyOf(std::string_view line) {
  line.remove_prefix(indentOf(line));
  if (line.empty() || line.front() == '#' || line.front() == '-') return {};
  if (line.front() == '"' || line.front() == '\'') {
    const char quote = line.front();
    const auto end = line.find(quote, 1);
    if (end == std::string_view::npos || end + 1 >= line.size() || line[end + 1] != ':') return {};
    return std::string(line.substr(1, end - 1));
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  if (colon + 1 < line.size() && line[colon + 1] != ' ') return {};
  return std::string(line.substr(0, colon));
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

PathMethods ReadPaths(std::string_view yaml) {
  PathMethods paths;
  bool inPaths = false;
  std::string current;
  // Block scalars (description: |) hold arbitrary text; skip everything indented deeper than
  // the key that opened them.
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
    const std::string key = keyOf(line);
    if (line.ends_with("|") || line.ends_with(">") || line.ends_with("|-") || line.ends_with(">-")) {
      blockIndent = indent;
    }
    if (key.empty()) continue;

    if (indent == 0) {
      inPaths = key == "paths";
      current.clear();
    } else if (inPaths && indent == 2) {
      current = key;
      paths[current];
    } else if (inPaths && indent == 4 && !current.empty() &&
               std::ranges::find(kOperations, std::string_view(key)) != kOperations.end()) {
      paths[current].insert(upper(key));
    }
  }
  return paths;
}

}  // namespace openapi
