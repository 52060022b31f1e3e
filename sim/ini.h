#pragma once
// A small ini reader: "[section]" headers, "key = value" lines, whole-line comments starting
// with ';' or '#', blank lines. Section and key names are matched without regard to case.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct IniEntry {
  std::string section;  // lower case; empty before the first header
  std::string key;      // lower case
  std::string value;    // blanks around it removed
  int line = 0;
};

struct IniProblem {
  int line = 0;  // 0: the file as a whole
  std::string message;
};

// "<path>:<line>: <message>", or "<path>: <message>" for a problem of the file as a whole.
std::string describe(const std::string& path, const IniProblem& problem);

std::expected<std::vector<IniEntry>, IniProblem> parseIni(std::string_view text);
std::expected<std::vector<IniEntry>, IniProblem> readIniFile(const std::string& path);

}  // namespace sim
