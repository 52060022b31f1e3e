#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>
#include <variant>

namespace cli {
namespace {

using Words = std::vector<std::string>;

// A set with one option of each kind and default; its usage leaves a mark in the message
// stream, so a case shows whether the usage came and whether it came after the message.
struct Options {
  // The order of the members matters: err must exist before set takes its address, and set before
  // the pointers are obtained from it.
  std::ostringstream err;
  FlagSet set{"test", err};
  const std::int64_t* port = set.Int64("port", 7, "the port");
  const std::int64_t* n = set.Int64("n", 0, "a count");
  const bool* v = set.Bool("v", false, "verbose");
  // On by default, so a case that stores false differs from one that leaves the option alone.
  const bool* dry = set.Bool("dry", true, "dry run");

  Options() {
    // The callback holds this, so the object must stay where it is; the non-copyable FlagSet
    // member already rules out copies and moves.
    set.Usage = [this] { err << "<usage>\n"; };
  }
};

// The expected values start at the defaults set in Options, so a case names just what parsing
// changes, and {} means no difference from the defaults.
struct Values {
  std::int64_t port = 7;
  std::int64_t n = 0;
  bool v = false;
  bool dry = true;
};

struct ParseCase {
  Words words;
  Words positional;
  Values values;
};

TEST(FlagSet, TakesOptionsUntilThePositionalWords) {
  // Integer cases cover the prefixes: 0x10 is 16, 010 is 8, 0b11 is 3 and 0o17 is 15. Some rows
  // end at the defaults again, such as -v=1 -v=0, where the second word undoes the first.
  const ParseCase cases[] = {
      {{}, {}, {}},
      {{"a", "b"}, {"a", "b"}, {}},
      {{"-port", "9", "x"}, {"x"}, {.port = 9}},
      {{"--port", "9"}, {}, {.port = 9}},
      {{"-port=9", "x"}, {"x"}, {.port = 9}},
      {{"--port=9"}, {}, {.port = 9}},
      {{"-port", "-5"}, {}, {.port = -5}},  // the next word is the value, minus or not
      {{"-port", "0x10", "-n", "010"}, {}, {.port = 16, .n = 8}},
      {{"-port=0b11", "--n=0o17"}, {}, {.port = 3, .n = 15}},
      {{"-port=+4"}, {}, {.port = 4}},
      {{"-port=1", "-port=2"}, {}, {.port = 2}},  // the last one counts
      {{"-port=9223372036854775807"}, {}, {.port = INT64_MAX}},
      {{"-port=-9223372036854775808"}, {}, {.port = INT64_MIN}},
      {{"-v"}, {}, {.v = true}},
      {{"--v"}, {}, {.v = true}},
      {{"-v", "false"}, {"false"}, {.v = true}},  // a switch never takes the next word
      {{"-v=false"}, {}, {}},
      {{"-v=1", "-v=0"}, {}, {}},
      {{"-dry=false"}, {}, {.dry = false}},
      {{"-dry=F", "-v=T"}, {}, {.v = true, .dry = false}},
      {{"-dry=0"}, {}, {.dry = false}},
      {{"-dry=FALSE", "-dry=True"}, {}, {}},
      {{"--", "-v"}, {"-v"}, {}},
      {{"-v", "--", "--", "x"}, {"--", "x"}, {.v = true}},
      {{"-", "-v"}, {"-", "-v"}, {}},
      {{"a", "-v"}, {"a", "-v"}, {}},
      {{"a.ini", "-port", "9"}, {"a.ini", "-port", "9"}, {}},
      {{"-n", "3", "", "-v"}, {"", "-v"}, {.n = 3}},
  };
  for (const auto& c : cases) {
    Options o;
    const auto got = o.set.Parse(c.words);
    SCOPED_TRACE(testing::PrintToString(c.words));
    // Stops the test here on a parse error, since the next line reads the result, and prints the
    // parser's message.
    ASSERT_TRUE(got.has_value()) << o.err.str();
    EXPECT_EQ(*got, c.positional);
    EXPECT_EQ(*o.port, c.values.port);
    EXPECT_EQ(*o.n, c.values.n);
    EXPECT_EQ(*o.v, c.values.v);
    EXPECT_EQ(*o.dry, c.values.dry);
    EXPECT_EQ(o.err.str(), "");
  }
}

struct FailCase {
  Words words;
  int status;
  std::string err;
};

TEST(FlagSet, ErrorsAndHelpRequestsEndTheProcess) {
  const FailCase cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n<usage>\n"},
      {{"--x=1"}, 2, "flag provided but not defined: -x\n<usage>\n"},
      {{"-Port", "1"}, 2, "flag provided but not defined: -Port\n<usage>\n"},
      {{"-v", "-po"}, 2, "flag provided but not defined: -po\n<usage>\n"},
      {{"---x"}, 2, "bad flag syntax: ---x\n<usage>\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n<usage>\n"},
      {{"--=x"}, 2, "bad flag syntax: --=x\n<usage>\n"},
      {{"---"}, 2, "bad flag syntax: ---\n<usage>\n"},
      {{"-port"}, 2, "flag needs an argument: -port\n<usage>\n"},
      {{"-n", "1", "--n"}, 2, "flag needs an argument: -n\n<usage>\n"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n<usage>\n"},
      {{"-port="}, 2, "invalid value \"\" for flag -port: parse error\n<usage>\n"},
      {{"-port", "1.5"}, 2, "invalid value \"1.5\" for flag -port: parse error\n<usage>\n"},
      {{"-port", "08"}, 2, "invalid value \"08\" for flag -port: parse error\n<usage>\n"},
      {{"-port=9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -port: value out of range\n<usage>\n"},
      {{"-n", "-0x8000000000000001"},
       2,
       "invalid value \"-0x8000000000000001\" for flag -n: value out of range\n<usage>\n"},
      {{"-port", "a\"b\n"}, 2, "invalid value \"a\\\"b\\n\" for flag -port: parse error\n<usage>\n"},
      {{"-v=yes"}, 2, "invalid boolean value \"yes\" for -v: parse error\n<usage>\n"},
      {{"-v="}, 2, "invalid boolean value \"\" for -v: parse error\n<usage>\n"},
      {{"--dry=off"}, 2, "invalid boolean value \"off\" for -dry: parse error\n<usage>\n"},
      {{"-h"}, 0, "<usage>\n"},
      {{"-help"}, 0, "<usage>\n"},
      {{"--h"}, 0, "<usage>\n"},
      {{"--help"}, 0, "<usage>\n"},
      {{"-help=no"}, 0, "<usage>\n"},
      {{"-v", "-port", "1", "-h", "-x"}, 0, "<usage>\n"},  // the first problem ends the parse
      {{"-x", "-h"}, 2, "flag provided but not defined: -x\n<usage>\n"},
      {{"-H"}, 2, "flag provided but not defined: -H\n<usage>\n"},
      {{"-hh"}, 2, "flag provided but not defined: -hh\n<usage>\n"},
  };
  for (const auto& c : cases) {
    Options o;
    const auto got = o.set.Parse(c.words);
    SCOPED_TRACE(testing::PrintToString(c.words));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(o.err.str(), c.err);
  }
}

TEST(FlagSet, DefinedHelpOptionIsAnOrdinaryOption) {
  std::ostringstream err;
  FlagSet set("test", err);
  const bool* h = set.Bool("h", false, "help me");
  set.Usage = [&err] { err << "<usage>\n"; };
  const Words words{"-h", "x"};
  EXPECT_EQ(set.Parse(words), Words{"x"});
  EXPECT_TRUE(*h);
  EXPECT_EQ(err.str(), "");

  // Only the defined name changes meaning; -help still asks for the usage.
  const Words help{"-help"};
  // The stream was still empty above, so the text checked next comes from this second parse alone.
  EXPECT_EQ(set.Parse(help), std::unexpected(Exit{0}));
  EXPECT_EQ(err.str(), "<usage>\n");
}

TEST(FlagSet, OptionListIsSortedByNameWithDefaultsThatAreNotZero) {
  std::ostringstream err;
  FlagSet set("serve", err);
  // Defined first but listed last, as the map orders by name; its default 0 is not printed.
  set.Int64("zero", 0, "no default shown");
  set.Int64("control-port", 22000, "Control port (HTTP)");
  set.Bool("dummy-output", false, "Use a dummy output");
  set.Bool("y", true, "one letter, on");
  set.Bool("x", false, "one letter");
  set.Int64("n", 1, "one letter, integer");
  set.Int64("neg", -3, "negative");
  set.Bool("structured", true, "switch, on");
  set.PrintDefaults();
  EXPECT_EQ(err.str(),
            "  -control-port int\n"
            "    \tControl port (HTTP) (default 22000)\n"
            "  -dummy-output\n"
            "    \tUse a dummy output\n"
            "  -n int\n"
            "    \tone letter, integer (default 1)\n"
            "  -neg int\n"
            "    \tnegative (default -3)\n"
            "  -structured\n"
            "    \tswitch, on (default true)\n"
            "  -x\tone letter\n"
            "  -y\tone letter, on (default true)\n"
            "  -zero int\n"
            "    \tno default shown\n");
  EXPECT_EQ(set.count(), 8u);
}

TEST(FlagSet, TextOptions) {
  std::ostringstream err;
  FlagSet set("receive", err);
  const std::string* host = set.String("host", "127.0.0.1", "Host");
  const std::string* out = set.String("out", "", "File");
  // No option x is defined in this set, yet -x is no error: -host has no equals sign and takes the
  // following word as its value. In --out=a=b the first equals sign splits, which leaves a=b as
  // the value.
  const Words words = {"-host", "-x", "--out=a=b", "rest"};
  auto positional = set.Parse(words);
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, Words{"rest"});
  EXPECT_EQ(*host, "-x") << "a text option takes the next word, whatever it is";
  EXPECT_EQ(*out, "a=b");
  set.PrintDefaults();
  EXPECT_EQ(err.str(), "  -host string\n    \tHost (default \"127.0.0.1\")\n  -out string\n    \tFile\n");

  std::ostringstream err2;
  FlagSet missing("receive", err2);
  missing.String("host", "", "Host");
  // A function with an empty body still counts as set, so the built-in usage is skipped and err2
  // holds the message alone.
  missing.Usage = [] {};
  EXPECT_EQ(missing.Parse(Words{"-host"}).error(), Exit{2});
  EXPECT_EQ(err2.str(), "flag needs an argument: -host\n");
}

TEST(FlagSet, WithoutUsageFunctionNamesTheSetAndListsTheOptions) {
  std::ostringstream err;
  FlagSet set("version", err);
  set.Bool("structured", false, "output build version as structured data");
  // With Usage unset, usage() writes the heading with the set's name and then calls
  // PrintDefaults().
  EXPECT_EQ(set.Parse(Words{"-nope"}), std::unexpected(Exit{2}));
  EXPECT_EQ(err.str(),
            "flag provided but not defined: -nope\n"
            "Usage of version:\n"
            "  -structured\n"
            "    \toutput build version as structured data\n");
}

// The exit is checked in a child process, so the test program survives it. The clash is by name
// alone: the second definition has another kind and is refused all the same.
TEST(FlagSetDeathTest, RedefiningAnOptionIsAProgrammingError) {
  EXPECT_EXIT(
      {
        FlagSet set("serve");
        set.Int64("port", 1, "");
        set.Bool("port", false, "");
      },
      testing::ExitedWithCode(2), "serve flag redefined: port");
}

}  // namespace
}  // namespace cli
