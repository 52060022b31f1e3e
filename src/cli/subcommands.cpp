/*
 * Owns sub-commands in registration order and finds one by exact name with a linear scan, the
 * earliest match winning.
 */
#include "cli/subcommands.h"

namespace cli {

SubCommand& SubCommands::add(std::unique_ptr<SubCommand> subCommand) {
  list_.push_back(std::move(subCommand));
  return *list_.back();
}

SubCommand* SubCommands::Get(std::string_view name) const {
  for (const auto& subCommand : list_) {
    if (subCommand->Name == name) return subCommand.get();
  }
  return nullptr;
}

}  // namespace cli
