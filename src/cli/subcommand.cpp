#include "cli/subcommand.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cli {

SubCommand::SubCommand(std::string name, std::string description, std::ostream& out, std::ostream& err)
    : Name(std::move(name)), Description(std::move(description)), FlagSet(Name, err), out_(&out) {
  FlagSet.Usage = [this] { usage(); };
}

void SubCommand::AddArgument(std::string name, std::string description) {
  Arguments.push_back(Argument{std::move(name), std::move(description)});
}

std::vector<std::string> SubCommand::argumentNames() const {
  std::vector<std::string> names;
  names.reserve(Arguments.size());
  for (const auto& argument : Arguments) names.push_back(argument.Name);
  return names;
}

std::string SubCommand::WrappedDescription(std::size_t indent) const {
  if (Description.find('\n') == std::string::npos) return Description;
  // Pieces are not trimmed: an empty line, or a trailing line feed, turns into the blanks alone.
  const std::string blanks(indent, ' ');
  std::string wrapped;
  for (const char c : Description) {
    wrapped += c;
    if (c == '\n') wrapped += blanks;
  }
  return wrapped;
}

void SubCommand::usage() const {
  std::vector<std::string> placeholders;
  for (const auto& name : argumentNames()) placeholders.push_back(fmt::format("<{}>", name));
  const std::size_t options = FlagSet.count();

  std::string text = fmt::format("{}\n", Description);
  text += fmt::format("Usage: {} {}{}\n", Name, options > 0 ? "[options] " : "", fmt::join(placeholders, " "));
  if (!Arguments.empty()) {
    text += "\nArguments:\n";
    for (const auto& argument : Arguments) text += fmt::format("  {}\n\t{}\n", argument.Name, argument.Description);
  }
  if (options > 0) text += "\nOptions:\n";
  // Flushed before the option list goes to the other stream, so that the two stay in order when
  // both reach the same terminal or file.
  *out_ << text << std::flush;
  if (options > 0) FlagSet.PrintDefaults();
}

}  // namespace cli
