/*
 * Drives whole command lines through App::Run and compares the exit status, both output streams
 * and the recorded action calls. Program builds an app with two sub-commands on string streams,
 * and its actions write down what they were given instead of doing any work, so an empty list of
 * calls shows that no action ran. The table test and the switch test use a new Program for each
 * command line. The other tests build smaller apps for the usage layout, the name and version, and
 * a sub-command without an action.
 */
#include "cli/cli.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/usage_texts_test.h"

namespace cli {
namespace {

using Words = std::vector<std::string>;

using namespace ::cli::expected;

// The program's command line, with actions that record how they were called; the serve action
// fails for the file "fail.ini".
struct Program {
  // The streams come before app because app keeps pointers to them: members are built from top to
  // bottom and destroyed in reverse, so the streams outlive it.
  std::ostringstream out;
  std::ostringstream err;
  App app = New("morv-tervala-ondrith", out, err);
  std::vector<std::string> calls;

  // The actions capture this to reach calls. That stays valid because App cannot be copied or
  // moved, and so neither can a Program.
  Program() {
    auto& version = app.AddSubCommand("version", "Outputs build version");
    // Bool hands back a pointer, not a value: the action reads through it when it runs, after
    // parsing, and so sees what the command line set.
    const bool* structured = version.FlagSet.Bool("structured", false, "output build version as structured data");
    version.Action = [this, structured](const Words& args) -> base::Status {
      calls.push_back(fmt::format("version {} structured={}", args.size(), *structured));
      return {};
    };

    auto& serve = app.AddSubCommand("serve", "Starts the server");
    const auto* control = serve.FlagSet.Int64("control-port", 22000, "Control port (HTTP)");
    const auto* data = serve.FlagSet.Int64("data-port", 22001, "Data port (Skarnel ZMQ PUSH)");
    const auto* meta = serve.FlagSet.Int64("meta-port", 22002, "Meta port (Skarnel ZMQ PUB)");
    const bool* dummy =
        serve.FlagSet.Bool("dummy-output", false, "Use a dummy output (stdout) instead of normal zmq output");
    serve.AddArgument("config-file", "Path to the config/ini file");
    // The option pointers are captured by copy; captured by reference, these locals would be gone
    // once the constructor returns.
    serve.Action = [=, this](const Words& args) -> base::Status {
      // The words are joined with "|" so that the record shows where one ends and the next begins.
      // Recording comes before the failure below, so a failing call is listed too.
      calls.push_back(
          fmt::format("serve {} dummy={} ports={},{},{}", fmt::join(args, "|"), *dummy, *control, *data, *meta));
      if (args.at(0) == "fail.ini") return base::fail("could not serve application", base::Error("boom"));
      return {};
    };
  }

  int run(const Words& words) {
    // Appended behind the program name rather than inserted at the front: g++ 12 at -O3 takes
    // the front insertion's reallocation for a null dereference.
    Words argv;
    argv.reserve(words.size() + 1);
    // Differs from the name given to New on purpose: the expected usage texts hold only if the
    // output takes its name from the app and not from this word.
    argv.emplace_back("./bin/whatever-it-was-started-as");
    argv.insert(argv.end(), words.begin(), words.end());
    return app.Run(argv);
  }
};

// One command line without the program name, and what it must cause. The fields out and err are
// compared in full, so text on the wrong stream fails the case as well.
struct RunCase {
  Words words;
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> calls;
};

TEST(Run, OutcomesOfTheCommandLine) {
  const std::string noSubCommand = "error: valid subcommand expected\n" + kProgramUsage;
  // Option parsing ends at the first positional word, so "a.ini -dummy-output" is two words for
  // one argument and the second is surplus. A switch takes a value only behind "=", which leaves
  // the "true" of "-structured true" as a surplus word. A "--" ends the options and lets "-a.ini"
  // through as a file name, while a single "-" is itself positional. When an option is repeated
  // the last one counts, so control-port 5 followed by 6 gives 6, and 0x10 is read as 16.
  const RunCase cases[] = {
      // Choosing the sub-command.
      {{}, 2, noSubCommand, "", {}},
      {{"Serve"}, 2, noSubCommand, "", {}},
      {{"ser"}, 2, noSubCommand, "", {}},
      {{""}, 2, noSubCommand, "", {}},
      {{"-"}, 2, noSubCommand, "", {}},
      {{"--"}, 2, noSubCommand, "", {}},
      {{"--", "serve", "a.ini"}, 2, noSubCommand, "", {}},  // the sub-command is the first word as written
      {{"-h"}, 0, kProgramUsage, "", {}},
      {{"--help"}, 0, kProgramUsage, "", {}},
      {{"-help=1", "serve"}, 0, kProgramUsage, "", {}},
      {{"-x"}, 2, kProgramUsage, "flag provided but not defined: -x\n", {}},
      {{"--dummy-output", "serve", "a.ini"}, 2, kProgramUsage, "flag provided but not defined: -dummy-output\n", {}},
      {{"---x"}, 2, kProgramUsage, "bad flag syntax: ---x\n", {}},
      // Options and arguments of the sub-command.
      {{"serve", "a.ini"}, 0, "", "", {"serve a.ini dummy=false ports=22000,22001,22002"}},
      {{"serve", "-dummy-output", "-control-port", "1", "--data-port=0x10", "-meta-port=-1", "a.ini"},
       0,
       "",
       "",
       {"serve a.ini dummy=true ports=1,16,-1"}},
      {{"serve", "-dummy-output=false", "-control-port=5", "-control-port", "6", "a.ini"},
       0,
       "",
       "",
       {"serve a.ini dummy=false ports=6,22001,22002"}},
      {{"serve", "--", "-a.ini"}, 0, "", "", {"serve -a.ini dummy=false ports=22000,22001,22002"}},
      {{"serve", "-"}, 0, "", "", {"serve - dummy=false ports=22000,22001,22002"}},
      {{"serve"}, 2, "error: missing argument(s): config-file\n" + kServeUsage, kServeOptions, {}},
      {{"serve", "-dummy-output"}, 2, "error: missing argument(s): config-file\n" + kServeUsage, kServeOptions, {}},
      {{"serve", "a.ini", "b.ini"}, 2, "error: unknown argument(s): b.ini\n" + kServeUsage, kServeOptions, {}},
      {{"serve", "a.ini", "b", "c", "d"}, 2, "error: unknown argument(s): b, c, d\n" + kServeUsage, kServeOptions, {}},
      {{"serve", "a.ini", "-dummy-output"},
       2,
       "error: unknown argument(s): -dummy-output\n" + kServeUsage,
       kServeOptions,
       {}},
      {{"serve", "-h"}, 0, kServeUsage, kServeOptions, {}},
      {{"serve", "a.ini", "-h"}, 2, "error: unknown argument(s): -h\n" + kServeUsage, kServeOptions, {}},
      {{"serve", "-control-port", "abc", "a.ini"},
       2,
       kServeUsage,
       "invalid value \"abc\" for flag -control-port: parse error\n" + kServeOptions,
       {}},
      {{"serve", "-data-port=99999999999999999999", "a.ini"},
       2,
       kServeUsage,
       "invalid value \"99999999999999999999\" for flag -data-port: value out of range\n" + kServeOptions,
       {}},
      {{"serve", "a.ini", "-control-port"},
       2,
       "error: unknown argument(s): -control-port\n" + kServeUsage,
       kServeOptions,
       {}},
      {{"serve", "-control-port"}, 2, kServeUsage, "flag needs an argument: -control-port\n" + kServeOptions, {}},
      {{"serve", "-structured", "a.ini"},
       2,
       kServeUsage,
       "flag provided but not defined: -structured\n" + kServeOptions,
       {}},
      {{"version"}, 0, "", "", {"version 0 structured=false"}},
      {{"version", "-structured"}, 0, "", "", {"version 0 structured=true"}},
      {{"version", "--structured=false"}, 0, "", "", {"version 0 structured=false"}},
      {{"version", "extra"}, 2, "error: unknown argument(s): extra\n" + kVersionUsage, kVersionOptions, {}},
      {{"version", "-structured", "true"},
       2,
       "error: unknown argument(s): true\n" + kVersionUsage,
       kVersionOptions,
       {}},
      {{"version", "-structured=yes"},
       2,
       kVersionUsage,
       "invalid boolean value \"yes\" for -structured: parse error\n" + kVersionOptions,
       {}},
      {{"version", "--help"}, 0, kVersionUsage, kVersionOptions, {}},
      // The action's error.
      {{"serve", "fail.ini"},
       1,
       "error: could not serve application: boom\n",
       "",
       {"serve fail.ini dummy=false ports=22000,22001,22002"}},
  };
  for (const auto& c : cases) {
    // A new Program for each case, as the streams and the list of calls only ever grow.
    Program p;
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(p.run(c.words), c.status);
    EXPECT_EQ(p.out.str(), c.out);
    EXPECT_EQ(p.err.str(), c.err);
    EXPECT_EQ(p.calls, c.calls);
  }
}

TEST(Run, SwitchTakesEveryAcceptedSpelling) {
  for (const auto* on : {"1", "t", "T", "true", "TRUE", "True"}) {
    Program p;
    EXPECT_EQ(p.run({"version", fmt::format("-structured={}", on)}), 0);
    EXPECT_EQ(p.calls, Words{"version 0 structured=true"}) << on;
  }
  for (const auto* off : {"0", "f", "F", "false", "FALSE", "False"}) {
    Program p;
    // The switch is turned on first, so the second spelling really has to turn it off; alone, it
    // could not be told from the default false.
    EXPECT_EQ(p.run({"version", "-structured", fmt::format("-structured={}", off)}), 0);
    EXPECT_EQ(p.calls, Words{"version 0 structured=false"}) << off;
  }
}

// The longest name has 9 bytes, so the column is 9 wide: "a" gets 8 blanks behind it and the
// accented name 6, because padding counts its 3 characters and not its 5 bytes. Continuation lines
// start after 9 + 5 = 14 blanks.
TEST(ProgramUsage, AlignsNamesAndContinuationLines) {
  std::ostringstream out;
  std::ostringstream err;
  auto app = New("tool", out, err);
  app.Version = "1.2";
  // The newline at the end opens a third, empty line that is indented like the second, hence the
  // line of 14 blanks in the expected text.
  app.AddSubCommand("a", "one\ntwo\n");
  app.AddSubCommand("long-name", "x");
  app.AddSubCommand("\xc3\xa9t\xc3\xa9", "accented");  // 5 bytes, 3 characters
  app.usage();
  EXPECT_EQ(out.str(),
            "Name: tool (v1.2)\n"
            "Usage: tool <sub-command>\n"
            "Sub commands:\n"
            "  a         - one\n"
            "              two\n"
            "              \n"
            "  long-name - x\n"
            "  \xc3\xa9t\xc3\xa9       - accented\n");
  EXPECT_EQ(err.str(), "");
}

// The headings are printed even when the list under them is empty, and whatever word follows the
// program name is then refused with 2.
TEST(ProgramUsage, WithoutSubCommands) {
  std::ostringstream out;
  auto app = New("tool", out);
  app.usage();
  EXPECT_EQ(out.str(), "Name: tool\nUsage: tool <sub-command>\nSub commands:\n");
  EXPECT_EQ(app.Run(Words{"tool", "x"}), 2);
}

TEST(Cli, NameAndVersion) {
  auto app = New("tool");
  EXPECT_EQ(app.nameAndVersion(), "tool");
  app.Version = "1.2";
  EXPECT_EQ(app.nameAndVersion(), "tool (v1.2)");
}

// The run takes place in a child process, as it ends the process instead of returning. The 2 is
// therefore that process's exit status, and the message is matched against its standard error, not
// against `out`.
TEST(CliDeathTest, SubCommandWithoutActionIsAProgrammingError) {
  std::ostringstream out;
  auto app = New("tool", out);
  app.AddSubCommand("idle", "Has no action");
  EXPECT_EXIT(app.Run(Words{"tool", "idle"}), testing::ExitedWithCode(2), "sub-command idle has no action");
}

}  // namespace
}  // namespace cli
