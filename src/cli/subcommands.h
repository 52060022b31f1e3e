#pragma once
// The sub-commands of a program, in the order of registration.

#include <memory>
#include <string_view>
#include <vector>

#include "cli/subcommand.h"

namespace cli {

class SubCommands {
 public:
  // Appends; the sub-command stays where it is for the life of the list.
  SubCommand& add(std::unique_ptr<SubCommand> subCommand);

  // The first sub-command whose name equals `name` byte for byte (no prefixes, case matters), or
  // nullptr when there is none.
  SubCommand* Get(std::string_view name) const;

  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<std::unique_ptr<SubCommand>> list_;
};

}  // namespace cli
