#include "cli/subcommand.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/subcommands.h"
#include "cli/usage_texts_test.h"

namespace cli {
namespace {

struct Streams {
  std::ostringstream out;
  std::ostringstream err;
};

TEST(SubCommandUsage, ServeWithArgumentAndOptions) {
  Streams s;
  SubCommand serve("serve", "Starts the server", s.out, s.err);
  serve.FlagSet.Int64("control-port", 22000, "Control port (HTTP)");
  serve.FlagSet.Int64("data-port", 22001, "Data port (Skarnel ZMQ PUSH)");
  serve.FlagSet.Int64("meta-port", 22002, "Meta port (Skarnel ZMQ PUB)");
  // Defined last but listed before meta-port, since the option list is sorted by name; a false
  // default is not shown.
  serve.FlagSet.Bool("dummy-output", false, "Use a dummy output (stdout) instead of normal zmq output");
  serve.AddArgument("config-file", "Path to the config/ini file");
  serve.usage();
  EXPECT_EQ(s.out.str(), expected::kServeUsage);
  EXPECT_EQ(s.err.str(), expected::kServeOptions);
}

TEST(SubCommandUsage, FormDependsOnOptionsAndArguments) {
  struct Case {
    const char* name;
    bool withOption;
    std::vector<Argument> arguments;
    std::string out;
  };
  // The call form puts a blank after the name in all cases, so with nothing to follow it the line
  // ends in that blank. The Options heading goes to out while the list itself is expected on err.
  const Case cases[] = {
      {"neither", false, {}, "Does it\nUsage: neither \n"},
      {"options", true, {}, "Does it\nUsage: options [options] \n\nOptions:\n"},
      {"arguments",
       false,
       {{"in", "Input"}, {"out", "Output\nfile"}},
       "Does it\nUsage: arguments <in> <out>\n\nArguments:\n  in\n\tInput\n  out\n\tOutput\nfile\n"},
  };
  for (const auto& c : cases) {
    Streams s;
    SubCommand sub(c.name, "Does it", s.out, s.err);
    if (c.withOption) sub.FlagSet.Bool("structured", false, "as JSON");
    for (const auto& a : c.arguments) sub.AddArgument(a.Name, a.Description);
    sub.usage();
    EXPECT_EQ(s.out.str(), c.out) << c.name;
    EXPECT_EQ(s.err.str(), c.withOption ? "  -structured\n    \tas JSON\n" : "") << c.name;
  }
}

TEST(SubCommandUsage, MultiLineDescriptionIsNotIndented) {
  Streams s;
  SubCommand sub("x", "first\nsecond", s.out, s.err);
  // usage() prints Description as it is; only WrappedDescription() indents the later lines.
  sub.usage();
  EXPECT_EQ(s.out.str(), "first\nsecond\nUsage: x \n");
}

TEST(SubCommandUsage, IsTheUsageOfItsOptionSet) {
  Streams s;
  SubCommand sub("version", "Outputs build version", s.out, s.err);
  sub.FlagSet.Bool("structured", false, "output build version as structured data");
  // The SubCommand constructor installs its own usage() in the option set, so the failing parse
  // writes the description to out instead of the heading "Usage of version:" to err.
  EXPECT_EQ(sub.FlagSet.Parse(std::vector<std::string>{"-nope"}), std::unexpected(Exit{2}));
  EXPECT_EQ(s.out.str(), "Outputs build version\nUsage: version [options] \n\nOptions:\n");
  EXPECT_EQ(s.err.str(),
            "flag provided but not defined: -nope\n"
            "  -structured\n    \toutput build version as structured data\n");
}

TEST(SubCommand, WrappedDescriptionIndentsEveryLineAfterTheFirst) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"one line", 4, "one line"}, {"", 4, ""}, {"a\nb", 3, "a\n   b"}, {"a\nb\nc", 2, "a\n  b\n  c"},
      {"a\n\nc", 2, "a\n  \n  c"},  // an empty line becomes the blanks alone
      {"a\n", 3, "a\n   "},         // so does a trailing line feed
      {"a\n  b ", 1, "a\n   b "},   // nothing is trimmed
      {"a\nb", 0, "a\nb"},
  };
  for (const auto& [description, indent, want] : cases) {
    SubCommand sub("x", description);
    EXPECT_EQ(sub.WrappedDescription(indent), want) << description;
  }
}

TEST(SubCommand, ArgumentNamesInOrder) {
  SubCommand sub("copy", "Copies");
  EXPECT_TRUE(sub.argumentNames().empty());
  sub.AddArgument("from", "source");
  sub.AddArgument("to", "target");
  EXPECT_EQ(sub.argumentNames(), (std::vector<std::string>{"from", "to"}));
}

TEST(SubCommands, GetFindsTheFirstExactMatch) {
  SubCommands list;
  SubCommand& first = list.add(std::make_unique<SubCommand>("serve", "first"));
  // A duplicate name is accepted, but Get() stops at the first match, so this entry is not
  // reachable by name. The reference first stays valid while the list grows because the vector
  // holds pointers.
  list.add(std::make_unique<SubCommand>("serve", "second"));
  SubCommand& version = list.add(std::make_unique<SubCommand>("version", "v"));
  EXPECT_EQ(list.Get("serve"), &first);
  EXPECT_EQ(list.Get("version"), &version);
  for (const auto* name : {"Serve", "ser", "serve ", "", "versions"}) EXPECT_EQ(list.Get(name), nullptr) << name;
  EXPECT_EQ(SubCommands().Get("serve"), nullptr);
}

}  // namespace
}  // namespace cli
