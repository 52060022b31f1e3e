#include "cli/flag_set.h"

#include <fmt/format.h>

#include "base/log.h"
#include "cli/convert.h"

namespace cli {

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(&output) {}

Flag& FlagSet::define(std::string name, Flag::Kind kind, std::string usage, std::string defValue) {
  if (flags_.contains(name)) {
    base::fatal(name_.empty() ? fmt::format("flag redefined: {}", name)
                              : fmt::format("{} flag redefined: {}", name_, name));
  }
  auto flag = std::make_unique<Flag>(
      Flag{.Name = name, .Usage = std::move(usage), .kind = kind, .text = {}, .DefValue = std::move(defValue)});
  Flag& ref = *flag;
  flags_.emplace(std::move(name), std::move(flag));
  return ref;
}

const std::int64_t* FlagSet::Int64(std::string name, std::int64_t value, std::string usage) {
  Flag& flag = define(std::move(name), Flag::Kind::integer, std::move(usage), std::to_string(value));
  flag.integer = value;
  return &flag.integer;
}

const bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  Flag& flag = define(std::move(name), Flag::Kind::boolean, std::move(usage), value ? "true" : "false");
  flag.boolean = value;
  return &flag.boolean;
}

const std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  // The value is copied as the default text before the next line moves it away; swapping the two
  // would record a moved-from default.
  Flag& flag = define(std::move(name), Flag::Kind::text, std::move(usage), value);
  flag.text = std::move(value);
  return &flag.text;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& visit) const {
  for (const auto& [name, flag] : flags_) visit(*flag);
}

void FlagSet::PrintDefaults() const {
  std::string text;
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name;
    if (flag->kind == Flag::Kind::integer) text += " int";
    if (flag->kind == Flag::Kind::text) text += " string";
    // A one-letter switch is short enough to keep its help on its own line.
    text += flag->kind == Flag::Kind::boolean && name.size() == 1 ? "\t" : "\n    \t";
    text += flag->Usage;
    if (!flag->isZeroDefault()) {
      text += fmt::format(" (default {})", flag->kind == Flag::Kind::text ? quote(flag->DefValue) : flag->DefValue);
    }
    text += '\n';
  }
  *output_ << text << std::flush;
}

void FlagSet::usage() const {
  if (Usage) {
    Usage();
    return;
  }
  *output_ << (name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

// The message is flushed before usage() runs, because a Usage callback may write to another
// stream, as SubCommand's does.
Exit FlagSet::fail(const std::string& message) const {
  *output_ << message << '\n' << std::flush;
  usage();
  return Exit{2};
}

std::expected<bool, Exit> FlagSet::parseOne(std::span<const std::string>& words) {
  if (words.empty()) return false;
  const std::string& word = words.front();
  if (word.size() < 2 || word[0] != '-') return false;
  std::size_t minuses = 1;
  if (word[1] == '-') {
    minuses = 2;
    if (word.size() == 2) {
      words = words.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(word).substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(fail(fmt::format("bad flag syntax: {}", word)));
  }
  words = words.subspan(1);

  // The equals sign cannot be the first character of the name: that was refused above.
  std::optional<std::string_view> value;
  if (const auto equals = name.find('='); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }

  const auto found = flags_.find(name);
  if (found == flags_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return std::unexpected(Exit{0});
    }
    return std::unexpected(fail(fmt::format("flag provided but not defined: -{}", name)));
  }
  Flag& flag = *found->second;

  if (flag.kind == Flag::Kind::boolean) {
    if (!value) {
      flag.boolean = true;
      return true;
    }
    const auto parsed = parseBool(*value);
    if (!parsed) {
      return std::unexpected(fail(
          fmt::format("invalid boolean value {} for -{}: {}", quote(*value), name, toString(NumberError::syntax))));
    }
    flag.boolean = *parsed;
    return true;
  }

  if (!value && !words.empty()) {
    value = words.front();
    words = words.subspan(1);
  }
  if (!value) return std::unexpected(fail(fmt::format("flag needs an argument: -{}", name)));
  if (flag.kind == Flag::Kind::text) {
    flag.text = *value;
    return true;
  }
  const auto parsed = parseInt(*value, 0);
  if (!parsed) {
    return std::unexpected(
        fail(fmt::format("invalid value {} for flag -{}: {}", quote(*value), name, toString(parsed.error()))));
  }
  flag.integer = *parsed;
  return true;
}

std::expected<std::vector<std::string>, Exit> FlagSet::Parse(std::span<const std::string> words) {
  // The span is this function's own copy, which parseOne() shortens from the front, so what
  // remains at the break is the positional words.
  for (;;) {
    const auto more = parseOne(words);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return std::vector<std::string>(words.begin(), words.end());
}

}  // namespace cli
