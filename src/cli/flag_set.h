#pragma once
// The option parser of one (sub-)command. Its syntax, messages, exit statuses and the layout of
// its option list are part of the program's interface, which is why it is written here rather
// than taken from a library:
//
//   -name, --name            a switch, set to true
//   -name=value, --name=v    any option
//   -name value              an integer option (not a switch): the next word is the value
//   --                       dropped; parsing stops after it
//   -                        stays a positional word; parsing stops before it
//
// Parsing also stops before the first word that does not begin with "-"; what is left are the
// positional words. A later occurrence of an option overrides an earlier one. -h, -help, --h and
// --help ask for the usage when no option of that name is defined.
//
// A parse error or a help request ends the process. The parser does not end it itself: it writes
// its message and the usage and hands back the status the process must end with, so that one
// place (the program entry) ends it and tests can watch it happen.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace cli {

// The status the process must end with: 0 after a help request, 2 after a parse error.
struct Exit {
  int status;
  bool operator==(const Exit&) const = default;
};

struct Flag {
  enum class Kind { integer, boolean, text };

  std::string Name;
  std::string Usage;  // the help text
  Kind kind;
  std::int64_t integer = 0;  // the value of an integer option
  bool boolean = false;      // the value of a switch
  std::string text;          // the value of a text option
  std::string DefValue;      // the default as text: "22000", "false"

  bool isZeroDefault() const {
    switch (kind) {
      case Kind::integer:
        return DefValue == "0";
      case Kind::boolean:
        return DefValue == "false";
      case Kind::text:
        return DefValue.empty();
    }
    return false;
  }
};

class FlagSet {
 public:
  // `output` takes the parser's messages and the option list.
  explicit FlagSet(std::string name, std::ostream& output = std::cerr);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option. The returned value lives as long as the set and holds the parsed value
  // after Parse. Defining a name twice is a programming error that ends the process.
  const std::int64_t* Int64(std::string name, std::int64_t value, std::string usage);
  const bool* Bool(std::string name, bool value, std::string usage);
  const std::string* String(std::string name, std::string value, std::string usage);

  // The positional words, or the status the process must end with after a parse error or a help
  // request. `words` excludes the command's own name.
  std::expected<std::vector<std::string>, Exit> Parse(std::span<const std::string> words);

  // Every defined option, in order of name.
  void VisitAll(const std::function<void(const Flag&)>& visit) const;
  std::size_t count() const { return flags_.size(); }

  // The option list, to `output`:
  //   "  -name int\n    \thelp (default 7)\n", "  -x\thelp\n"
  void PrintDefaults() const;

  const std::string& name() const { return name_; }
  std::ostream& output() const { return *output_; }

  // Called on a parse error (after the message) and on a help request. When unset, the parser
  // writes "Usage of <name>:" and the option list.
  std::function<void()> Usage;

 private:
  Flag& define(std::string name, Flag::Kind kind, std::string usage, std::string defValue);
  void usage() const;
  // Writes the message and the usage; gives the status of a parse error.
  Exit fail(const std::string& message) const;
  // Takes the option at the front of `words`. Gives false when parsing is done.
  std::expected<bool, Exit> parseOne(std::span<const std::string>& words);

  std::string name_;
  std::ostream* output_;
  // Sorted by name, which is the order of the option list. Each flag is allocated on its own so
  // that the values handed out by Int64 and Bool stay where they are.
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
};

}  // namespace cli
