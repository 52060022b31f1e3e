#pragma once
// A small framework for programs whose command line is one sub-command followed by that
// sub-command's options and positional arguments:
//
//   auto app = cli::New("tool");
//   auto& greet = app.AddSubCommand("greet", "Says hello");
//   const bool* loud = greet.FlagSet.Bool("loud", false, "shout");
//   greet.AddArgument("name", "whom to greet");
//   greet.Action = [loud](const std::vector<std::string>& args) -> base::Status { ... };
//   return app.Run(std::vector<std::string>(argv, argv + argc));
//
// Run gives the status the process ends with: 0 on success, 1 when the action failed, 2 on a
// usage error (and 0 after a help request). Usage texts and error lines go to `out`; the option
// parser's messages and option lists go to `err`.

#include <iostream>
#include <span>
#include <string>

#include "cli/flag_set.h"
#include "cli/subcommand.h"
#include "cli/subcommands.h"

namespace cli {

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::string Name;     // shown in the usage; not the name the program was started under
  std::string Version;  // shown behind the name when not empty

  // Appends a sub-command with its own, still empty option set. The caller defines options,
  // adds arguments and sets the action before Run.
  SubCommand& AddSubCommand(std::string name, std::string description);

  // `commandLine` starts with the program's name.
  int Run(std::span<const std::string> commandLine);

  //   Name: tool (v1.2)
  //   Usage: tool <sub-command>
  //   Sub commands:
  //     version - Outputs build version
  //     serve   - Starts the server
  void usage() const;

  // "tool" or "tool (v1.2)".
  std::string nameAndVersion() const;

  const SubCommands& subCommands() const { return subcommands_; }

 private:
  friend App New(std::string name, std::ostream& out, std::ostream& err);
  App(std::string name, std::ostream& out, std::ostream& err);

  std::ostream* out_;
  std::ostream* err_;
  SubCommands subcommands_;
  // The words in front of the sub-command; it defines no options, so it only ever answers a
  // help request or refuses an option.
  FlagSet topLevel_;
};

// A framework with an empty version and no sub-commands, whose usage answers the options in front
// of the sub-command.
App New(std::string name, std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace cli
