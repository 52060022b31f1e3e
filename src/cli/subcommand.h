#pragma once
// One sub-command: the word that selects it, its own option set, the exact number of positional
// arguments it takes and the action that runs it.

#include <cstddef>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flag_set.h"

namespace cli {

struct Argument {
  std::string Name;
  std::string Description;
};

class SubCommand {
 public:
  using ActionFunction = std::function<base::Status(const std::vector<std::string>& arguments)>;

  // `out` takes the usage text; the option set writes its messages and option list to `err`.
  SubCommand(std::string name, std::string description, std::ostream& out = std::cout, std::ostream& err = std::cerr);
  SubCommand(const SubCommand&) = delete;
  SubCommand& operator=(const SubCommand&) = delete;

  std::string Name;
  std::string Description;  // may hold line feeds
  // Named after the sub-command; its usage is this sub-command's usage.
  ::cli::FlagSet FlagSet;
  // Called only with exactly as many words as there are Arguments.
  ActionFunction Action;
  std::vector<Argument> Arguments;

  void AddArgument(std::string name, std::string description);

  // The description, the call form and the arguments on `out`; the option list on `err`:
  //   Starts the server
  //   Usage: serve [options] <config-file>
  //
  //   Arguments:
  //     config-file
  //   	Path to the config/ini file
  //
  //   Options:
  //     -control-port int ...
  void usage() const;

  std::vector<std::string> argumentNames() const;

  // The description with every line after the first indented by `indent` blanks.
  std::string WrappedDescription(std::size_t indent) const;

  std::ostream& out() const { return *out_; }

 private:
  std::ostream* out_;
};

}  // namespace cli
