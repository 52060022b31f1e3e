#pragma once
// Runs a program to its end and collects what it wrote on each stream and how it ended.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace e2e {

struct Finished {
  std::string out;  // standard output
  std::string err;  // standard error
  // The exit status, or minus the signal number when a signal ended the program.
  int status = -1;
};

// `arguments` exclude the program name, which is `path`. The program inherits the environment
// with `environment` set on top; its standard input is empty.
base::Result<Finished> runProgram(const std::string& path, const std::vector<std::string>& arguments,
                    const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace e2e
