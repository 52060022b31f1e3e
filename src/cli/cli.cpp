/*
 * Turns a command line into one action call and an exit status. App::Run gives the words behind
 * the program name to the top-level option set, finds the sub-command by the first of them, lets
 * that sub-command's option set parse the rest and compares the number of positional words with
 * the declared arguments. The action runs only when all of that has passed; otherwise Run returns
 * early.
 */
#include "cli/cli.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log.h"

namespace cli {
namespace {

// `text` followed by blanks up to `width` characters; a character is one UTF-8 code point.
std::string padRight(const std::string& text, std::size_t width) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
  // once.
  const auto characters = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0u) != 0x80u; }));
  return characters >= width ? text : text + std::string(width - characters, ' ');
}

}  // namespace

App::App(std::string name, std::ostream& out, std::ostream& err)
    : Name(std::move(name)), out_(&out), err_(&err), topLevel_(Name, err) {
  // The callback holds this, so the App must stay where it was built; with copy and move ruled
  // out, New constructs its result in place.
  topLevel_.Usage = [this] { usage(); };
}

App New(std::string name, std::ostream& out, std::ostream& err) { return App(std::move(name), out, err); }

SubCommand& App::AddSubCommand(std::string name, std::string description) {
  return subcommands_.add(std::make_unique<SubCommand>(std::move(name), std::move(description), *out_, *err_));
}

std::string App::nameAndVersion() const { return Version.empty() ? Name : fmt::format("{} (v{})", Name, Version); }

void App::usage() const {
  std::size_t width = 0;
  for (const auto& subCommand : subcommands_) width = std::max(width, subCommand->Name.size());
  std::string text = fmt::format("Name: {}\nUsage: {} <sub-command>\nSub commands:\n", nameAndVersion(), Name);
  // The 5 is the two leading blanks plus " - ": names up to 9 bytes long give an indent of 14.
  for (const auto& subCommand : subcommands_) {
    // The continuation lines of a description start under its first character.
    text += fmt::format("  {} - {}\n", padRight(subCommand->Name, width), subCommand->WrappedDescription(width + 5));
  }
  *out_ << text << std::flush;
}

int App::Run(std::span<const std::string> commandLine) {
  if (commandLine.size() < 2) {
    *out_ << "error: valid subcommand expected\n";
    usage();
    return 2;
  }
  // Only answers -h or refuses an option in front of the sub-command; the words themselves are
  // looked at unchanged below.
  if (auto parsed = topLevel_.Parse(commandLine.subspan(1)); !parsed) return parsed.error().status;

  SubCommand* subCommand = subcommands_.Get(commandLine[1]);
  if (subCommand == nullptr) {
    *out_ << "error: valid subcommand expected\n";
    usage();
    return 2;
  }
  const auto positional = subCommand->FlagSet.Parse(commandLine.subspan(2));
  // The status may be 0, as a help request also stops the run here.
  if (!positional) return positional.error().status;

  const std::size_t got = positional->size();
  const std::size_t wanted = subCommand->Arguments.size();
  if (got > wanted) {
    const std::span surplus = std::span(*positional).subspan(wanted);
    *out_ << fmt::format("error: unknown argument(s): {}\n", fmt::join(surplus, ", "));
    subCommand->usage();
    return 2;
  }
  if (got < wanted) {
    const auto names = subCommand->argumentNames();
    // Words fill the arguments from the left, so the names from index `got` on are the missing
    // ones.
    const std::span missing = std::span(names).subspan(got);
    *out_ << fmt::format("error: missing argument(s): {}\n", fmt::join(missing, ", "));
    subCommand->usage();
    return 2;
  }
  // Reached only once the words are accepted; a wrong argument count is reported first.
  if (!subCommand->Action) base::fatal(fmt::format("sub-command {} has no action", subCommand->Name));
  if (const auto done = subCommand->Action(*positional); !done) {
    *out_ << fmt::format("error: {}\n", done.error().text()) << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace cli
