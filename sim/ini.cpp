/*
 * Turns ini text into a flat list of entries, each with its section, key, value and line number,
 * so that a later stage can report a bad value where it stands. readIniFile loads a file and hands
 * its text to parseIni, which stops at the first malformed line.
 */
#include "ini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/errno_text.h"

namespace sim {
namespace {

std::string_view trim(std::string_view s) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string describe(const std::string& path, const IniProblem& problem) {
  if (problem.line == 0) return path + ": " + problem.message;
  return path + ":" + std::to_string(problem.line) + ": " + problem.message;
}

std::expected<std::vector<IniEntry>, IniProblem> parseIni(std::string_view text) {
  // Left in place, a byte order mark would hide the '[' of a header on the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<IniEntry> entries;
  std::string section;
  int lineNo = 0;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const auto raw = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    ++lineNo;

    const auto line = trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // A lone "[" fails here too, which keeps line.size() - 2 below from wrapping round.
      if (line.back() != ']') return std::unexpected(IniProblem{lineNo, "section header without closing ']'"});
      const auto name = trim(line.substr(1, line.size() - 2));
      if (name.empty() || name.find_first_of("[]") != std::string_view::npos) {
        return std::unexpected(IniProblem{lineNo, "bad section name"});
      }
      section = lower(name);
      continue;
    }
    // The first '=' divides the line: "a = b = c" gives the key a and the value "b = c".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(IniProblem{lineNo, "expected 'key = value'"});
    const auto key = trim(line.substr(0, eq));
    if (key.empty()) return std::unexpected(IniProblem{lineNo, "missing key before '='"});
    auto value = trim(line.substr(eq + 1));
    // Comes after the trimming, so quotes preserve blanks at either end of a value. A single quote
    // character on its own is kept.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    entries.push_back(IniEntry{section, lower(key), std::string(value), lineNo});
  }
  return entries;
}

std::expected<std::vector<IniEntry>, IniProblem> readIniFile(const std::string& path) {
  auto fail = [&](const char* what) {
    return std::unexpected(IniProblem{0, std::string(what) + ": " + base::errnoText(errno)});
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail("cannot open");
  std::string text;
  char chunk[4096];
  for (;;) {
    const auto n = std::fread(chunk, 1, sizeof chunk, file.get());
    text.append(chunk, n);
    // A short count means the end of the file or an error; ferror below tells which.
    if (n < sizeof chunk) break;
  }
  // A directory opens but cannot be read.
  if (std::ferror(file.get())) return fail("cannot read");
  return parseIni(text);
}

}  // namespace sim
