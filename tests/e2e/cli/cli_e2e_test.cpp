// The built program's command line, seen from outside: exact bytes on each stream and the exit
// status. Builds with known metadata (fixed build time, empty build time, faulty build time)
// come from the same sources as the program.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/usage_texts_test.h"
#include "httpcore/test_support.h"
#include "support/process.h"
#include "testkit/eventually.h"
#include "testkit/scratch_directory.h"

namespace e2e {
namespace {

using Words = std::vector<std::string>;
using httpcore::testing::request;

// Runs the built program `name` with the words and extra environment entries ("TZ=UTC").
Finished runProgram(const std::string& name, const std::vector<std::string>& words,
                    const std::vector<std::string>& environment = {}) {
  // The program's path takes the place of argv[0], so words holds only what a user would type
  // after the program's name.
  std::vector<std::string> argv{binary(name)};
  argv.insert(argv.end(), words.begin(), words.end());
  return run(argv, environment);
}

// kProgram carries whatever metadata it was configured with, so the tests that compare exact
// version output use the other three builds.
const std::string kProgram = "morv-tervala-ondrith";
const std::string kFixedTime = "morv-tervala-ondrith-fixed-time";
const std::string kNoTime = "morv-tervala-ondrith-no-time";
const std::string kBadTime = "morv-tervala-ondrith-bad-time";

using namespace ::cli::expected;

// A missing and an unknown sub-command end alike: this text on standard output, nothing on
// standard error, status 2.
const std::string kNoSubCommand = "error: valid subcommand expected\n" + kProgramUsage;

// The fixed-time build: version "0.0.1\n", Git URL and hash with white space around them.
const std::string kFixedTextUtc =
    "Version:     0.0.1\n"
    "Build time:  2021-10-25 07:31:16 +0000 UTC\n"
    "Git URL:     https://example.org/detector/morv-tervala-ondrith.git\n"
    "Git hash:    0123456789abcdef0123456789abcdef01234567\n";
// The same instant as in the UTC text, two hours later on the clock, because Berlin was still on
// summer time on 25 October 2021.
const std::string kFixedTextBerlin =
    "Version:     0.0.1\n"
    "Build time:  2021-10-25 09:31:16 +0200 CEST\n"
    "Git URL:     https://example.org/detector/morv-tervala-ondrith.git\n"
    "Git hash:    0123456789abcdef0123456789abcdef01234567\n";
// Only the build time differs between the zones. The newline after the closing brace belongs to
// the output and is compared with it.
std::string fixedJson(const std::string& buildTime) {
  return R"({"application_name":"morv-tervala-ondrith","version":"0.0.1","build_time":")" + buildTime +
         R"(","git_url":"https://example.org/detector/morv-tervala-ondrith.git",)"
         R"("git_hash":"0123456789abcdef0123456789abcdef01234567"})"
         "\n";
}
const std::string kFixedJsonUtc = fixedJson("2021-10-25T07:31:16Z");
const std::string kFixedJsonBerlin = fixedJson("2021-10-25T09:31:16+02:00");

// One run of a program and what it must yield. The zone comes last and has a default, so that rows
// which are not about local time can leave it out.
struct Row {
  std::string binary;
  Words words;
  std::string out;
  std::string err;
  int status;
  std::string zone = "UTC";
};

// Sets TZ for each row, so the caller's own zone does not reach the results. EXPECT instead of
// ASSERT lets a row report both streams and the status together and lets the rows after it still
// run; the trace tells which row a failure belongs to.
void expectRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.binary + " " + testing::PrintToString(row.words) + " TZ=" + row.zone);
    const auto finished = runProgram(row.binary, row.words, {"TZ=" + row.zone});
    EXPECT_EQ(finished.out, row.out);
    EXPECT_EQ(finished.err, row.err);
    EXPECT_EQ(finished.status, row.status);
  }
}

// The sub-command has to match exactly: another case, a prefix, a longer word, an empty word and a
// lone dash are all refused, and so is a sub-command behind "--". One dash or two introduce the
// same flag, while three are a syntax error. Asking for help ends with 0; an undefined flag prints
// the same usage but ends with 2 and names the flag on standard error.
TEST(CommandLine, ChoosingTheSubCommand) {
  expectRows({
      {kProgram, {}, kNoSubCommand, "", 2},
      {kProgram, {"Serve"}, kNoSubCommand, "", 2},
      {kProgram, {"ser"}, kNoSubCommand, "", 2},
      {kProgram, {"versions"}, kNoSubCommand, "", 2},
      {kProgram, {""}, kNoSubCommand, "", 2},
      {kProgram, {"-"}, kNoSubCommand, "", 2},
      {kProgram, {"--", "version"}, kNoSubCommand, "", 2},
      {kProgram, {"-h"}, kProgramUsage, "", 0},
      {kProgram, {"-help"}, kProgramUsage, "", 0},
      {kProgram, {"--h"}, kProgramUsage, "", 0},
      {kProgram, {"--help", "serve"}, kProgramUsage, "", 0},
      {kProgram, {"-x"}, kProgramUsage, "flag provided but not defined: -x\n", 2},
      {kProgram, {"-structured", "version"}, kProgramUsage, "flag provided but not defined: -structured\n", 2},
      {kProgram, {"---x"}, kProgramUsage, "bad flag syntax: ---x\n", 2},
      {kProgram, {"-=x"}, kProgramUsage, "bad flag syntax: -=x\n", 2},
  });
}

// The two kinds of error go to different streams. Wrong arguments put an error line in front of
// the usage on standard output; a bad flag puts its message in front of the options on standard
// error. Flags are read only up to the first other word, so in "serve a.ini -dummy-output" the
// flag counts as an extra argument. A port of twenty nines is a well-formed number and thus out of
// range, whereas 22_002 is a parse error.
TEST(CommandLine, ServeUsageErrors) {
  expectRows({
      {kProgram, {"serve", "-h"}, kServeUsage, kServeOptions, 0},
      {kProgram, {"serve", "--help"}, kServeUsage, kServeOptions, 0},
      {kProgram, {"serve", "-dummy-output", "-help"}, kServeUsage, kServeOptions, 0},
      {kProgram, {"serve"}, "error: missing argument(s): config-file\n" + kServeUsage, kServeOptions, 2},
      {kProgram,
       {"serve", "-control-port", "1"},
       "error: missing argument(s): config-file\n" + kServeUsage,
       kServeOptions,
       2},
      {kProgram, {"serve", "a.ini", "b.ini"}, "error: unknown argument(s): b.ini\n" + kServeUsage, kServeOptions, 2},
      {kProgram,
       {"serve", "a.ini", "b", "c", "d"},
       "error: unknown argument(s): b, c, d\n" + kServeUsage,
       kServeOptions,
       2},
      {kProgram,
       {"serve", "a.ini", "-dummy-output"},
       "error: unknown argument(s): -dummy-output\n" + kServeUsage,
       kServeOptions,
       2},
      {kProgram, {"serve", "--", "a.ini", "-h"}, "error: unknown argument(s): -h\n" + kServeUsage, kServeOptions, 2},
      {kProgram,
       {"serve", "-control-port", "abc", "a.ini"},
       kServeUsage,
       "invalid value \"abc\" for flag -control-port: parse error\n" + kServeOptions,
       2},
      {kProgram,
       {"serve", "--data-port=99999999999999999999", "a.ini"},
       kServeUsage,
       "invalid value \"99999999999999999999\" for flag -data-port: value out of range\n" + kServeOptions,
       2},
      {kProgram,
       {"serve", "-meta-port", "22_002", "a.ini"},
       kServeUsage,
       "invalid value \"22_002\" for flag -meta-port: parse error\n" + kServeOptions,
       2},
      {kProgram,
       {"serve", "a.ini", "-control-port"},
       "error: unknown argument(s): -control-port\n" + kServeUsage,
       kServeOptions,
       2},
      {kProgram, {"serve", "-control-port"}, kServeUsage, "flag needs an argument: -control-port\n" + kServeOptions, 2},
      {kProgram,
       {"serve", "-dummy-output=yes", "a.ini"},
       kServeUsage,
       "invalid boolean value \"yes\" for -dummy-output: parse error\n" + kServeOptions,
       2},
      {kProgram,
       {"serve", "-port", "1", "a.ini"},
       kServeUsage,
       "flag provided but not defined: -port\n" + kServeOptions,
       2},
      {kProgram,
       {"serve", "---dummy-output", "a.ini"},
       kServeUsage,
       "bad flag syntax: ---dummy-output\n" + kServeOptions,
       2},
  });
}

// The sub-command version takes no arguments, and a boolean flag takes a value only behind an
// equals sign: in "-structured true" the flag is already complete and "true" is left over. An
// empty value behind the equals sign is a parse error and not a default. Flags belong to their
// sub-command, so -control-port, which serve knows, is undefined here.
TEST(CommandLine, VersionUsageErrors) {
  expectRows({
      {kFixedTime, {"version", "extra"}, "error: unknown argument(s): extra\n" + kVersionUsage, kVersionOptions, 2},
      {kFixedTime,
       {"version", "-structured", "true"},
       "error: unknown argument(s): true\n" + kVersionUsage,
       kVersionOptions,
       2},
      {kFixedTime, {"version", "-h"}, kVersionUsage, kVersionOptions, 0},
      {kFixedTime,
       {"version", "-structured=yes"},
       kVersionUsage,
       "invalid boolean value \"yes\" for -structured: parse error\n" + kVersionOptions,
       2},
      {kFixedTime,
       {"version", "-structured="},
       kVersionUsage,
       "invalid boolean value \"\" for -structured: parse error\n" + kVersionOptions,
       2},
      {kFixedTime,
       {"version", "-control-port", "1"},
       kVersionUsage,
       "flag provided but not defined: -control-port\n" + kVersionOptions,
       2},
  });
}

TEST(Version, FixedBuildTimeInTheLocalZone) {
  // Where the zone file is missing, the C library falls back to UTC, and the Berlin rows would
  // fail with a puzzling difference of two hours. This check stops the test with the cause
  // instead.
  ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) << "tzdata is not installed";
  expectRows({
      {kFixedTime, {"version"}, kFixedTextUtc, "", 0},
      {kFixedTime, {"version", "-structured"}, kFixedJsonUtc, "", 0},
      {kFixedTime, {"version"}, kFixedTextBerlin, "", 0, "Europe/Berlin"},
      {kFixedTime, {"version", "-structured"}, kFixedJsonBerlin, "", 0, "Europe/Berlin"},
  });
}

// The form of the output, JSON or plain lines, shows which value the switch took.
TEST(Version, StructuredSwitchTakesEverySpelling) {
  std::vector<Row> rows;
  // Declaring the loop variable as std::string lets the flag text be joined to it with +, which
  // two C strings do not allow.
  for (const std::string on : {"1", "t", "T", "true", "TRUE", "True"}) {
    rows.push_back({kFixedTime, {"version", "-structured=" + on}, kFixedJsonUtc, "", 0});
  }
  for (const std::string off : {"0", "f", "F", "false", "FALSE", "False"}) {
    rows.push_back({kFixedTime, {"version", "--structured=" + off}, kFixedTextUtc, "", 0});
  }
  rows.push_back({kFixedTime, {"version", "--structured"}, kFixedJsonUtc, "", 0});
  // The last occurrence decides: on and then off gives the plain text, off and then on gives the
  // JSON.
  rows.push_back({kFixedTime, {"version", "-structured", "-structured=false"}, kFixedTextUtc, "", 0});
  rows.push_back({kFixedTime, {"version", "-structured=false", "-structured"}, kFixedJsonUtc, "", 0});
  // Behind "--" nothing is read as a flag any more, so -structured turns into an unexpected
  // argument.
  rows.push_back({kFixedTime,
                  {"version", "--", "-structured"},
                  "error: unknown argument(s): -structured\n" + kVersionUsage,
                  kVersionOptions,
                  2});
  expectRows(rows);
}

// Empty metadata is no error: the labels keep their padding with nothing behind it, and the empty
// build time counts as second 0.
TEST(Version, EmptyBuildTimeIsTheEpoch) {
  expectRows({
      {kNoTime,
       {"version"},
       "Version:     \nBuild time:  1970-01-01 00:00:00 +0000 UTC\nGit URL:     \nGit hash:    \n",
       "",
       0},
      {kNoTime,
       {"version", "-structured"},
       R"({"application_name":"morv-tervala-ondrith","version":"","build_time":"1970-01-01T00:00:00Z",)"
       R"("git_url":"","git_hash":""})"
       "\n",
       "",
       0},
  });
}

// The build time is converted before the command line is looked at, so even -h and a missing
// sub-command end with this message and status 2 instead of a usage text.
TEST(Version, FaultyBuildTimeStopsBeforeAnythingElse) {
  const std::string message = "could not convert '12 34' to number: parsing \"12 34\": invalid syntax\n";
  expectRows({
      {kBadTime, {"version"}, "", message, 2},
      {kBadTime, {}, "", message, 2},
      {kBadTime, {"-h"}, "", message, 2},
      {kBadTime, {"serve", "-h"}, "", message, 2},
  });
}

TEST(Version, ProgramAsBuiltPrintsItsMetadata) {
  // The metadata of the main build depends on how it was configured; its form does not.
  const auto text = runProgram(kProgram, {"version"}, {"TZ=UTC"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  std::istringstream lines(text.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // This has to be an ASSERT, because the checks below index got up to 3. An empty metadata field
  // still makes a line, as its label is printed.
  ASSERT_EQ(got.size(), 4u) << text.out;
  EXPECT_TRUE(got[0].starts_with("Version:     ")) << got[0];
  EXPECT_TRUE(got[1].starts_with("Build time:  ") && got[1].ends_with(" +0000 UTC")) << got[1];
  EXPECT_TRUE(got[2].starts_with("Git URL:     ")) << got[2];
  EXPECT_TRUE(got[3].starts_with("Git hash:    ")) << got[3];

  const auto json = runProgram(kProgram, {"version", "-structured"}, {"TZ=UTC"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(json.out.starts_with(R"({"application_name":"morv-tervala-ondrith","version":)")) << json.out;
  // The last field is a string, so a complete object ends in a quote, a brace and the newline.
  EXPECT_TRUE(json.out.ends_with("\"}\n")) << json.out;
}

TEST(CommandLine, FailedActionPrintsOneErrorLineAndEndsWithOne) {
  // No ini file there: the service cannot start, whatever stage refuses it.
  const auto finished =
      runProgram(kProgram, {"serve", "-dummy-output", "-control-port", "0", "/nonexistent/morv-e2e/none.ini"});
  // Status 1 sets an action that failed apart from a wrong command line, which ends with 2.
  EXPECT_EQ(finished.status, 1);
  const std::string& out = finished.out;
  // "error: " and the newline make 8 characters, so a size above 8 means that there is a message
  // between them. The first newline being the last character means that there is exactly one line.
  EXPECT_TRUE(out.starts_with("error: ") && out.size() > 8 && out.find('\n') == out.size() - 1) << out;
}

// The program serving on the simulated detector (defaults: an empty ini file), with the dummy output
// so that no data port is needed, and with any further words in front of the ini file.
class Serving {
 public:
  // The control port is chosen here and handed to the program, so that the test knows where to
  // send its requests.
  explicit Serving(const Words& extra, const std::vector<std::string>& environment = {}) : controlPort_(freePort()) {
    // The temporary stream creates the empty file and closes it at the end of this statement,
    // before the program is started and can look for it.
    std::ofstream(dir_ / "detector.ini") << "";
    std::vector<std::string> argv{binary(kProgram), "serve", "-dummy-output", "-control-port",
                                  std::to_string(controlPort_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The ini file has to come last: flag reading stops at the first word that is not a flag, so
    // any extra flags behind it would be refused as unknown arguments.
    argv.push_back((dir_ / "detector.ini").string());
    process_.emplace(argv, environment);
  }

  Process& process() { return *process_; }
  int controlPort() const { return controlPort_; }

  // Waits until the control interface answers.
  bool answering() {
    // Requests begin only after the log line has been seen. The line alone does not show that
    // requests are answered, so a status of 200 decides, tried every 10 ms for up to 5 seconds.
    if (!process_->awaitErr("Control interface serving on")) return false;
    return testkit::eventually([&] { return request(controlPort_, "GET", "/v1/state").status == 200; },
                               std::chrono::seconds(5), std::chrono::milliseconds(10));
  }

 private:
  // Declared first for two reasons: dir_ is initialised from it, and members are destroyed in
  // reverse order, so process_ goes before the directory that holds its ini file.
  testkit::ScratchDirectory scratch_{"morv-cli-e2e"};
  const std::filesystem::path dir_ = scratch_.path();
  int controlPort_;
  // Optional because the process can be started only in the constructor's body, once the ini file
  // is written.
  std::optional<Process> process_;
};

// Whether anything accepts TCP connections on the loopback port.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Socket addresses hold the port and the address in network byte order, hence htons and htonl.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On the loopback interface a port without a listener refuses the connection at once, so the
  // check needs no time-out of its own.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

TEST(Serve, MetaPortIsAcceptedAndNothingListensOnIt) {
  // Both spellings are tried, the value joined with an equals sign and the value as a word of its
  // own.
  for (const bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "--meta-port=<n>" : "-meta-port <n>");
    const int metaPort = freePort();
    const std::string port = std::to_string(metaPort);
    Serving serving(joined ? Words{"--meta-port=" + port} : Words{"-meta-port", port});
    ASSERT_TRUE(serving.answering()) << serving.process().out() << serving.process().err();
    // Asked only after answering() has succeeded: before the service is up, a closed port would
    // prove nothing.
    EXPECT_FALSE(listening(metaPort));
    // Usage texts and error lines go to standard output, so its being empty shows that the flag
    // was accepted.
    EXPECT_EQ(serving.process().out(), "") << "no usage text, no error line";
  }
}

TEST(Serve, LogLinesOnStandardErrorCarryLocalTimeFileAndLine) {
  // Kathmandu is 5:45 ahead of UTC all year: a line in UTC, or without the zone, is off by hours.
  const auto before = std::chrono::system_clock::now();
  Serving serving({}, {"TZ=Asia/Kathmandu"});
  ASSERT_TRUE(serving.answering()) << serving.process().err();
  // Kept in a variable because the match results point into this string, which therefore has to
  // outlive them.
  const std::string err = serving.process().err();
  // Groups 1 to 6 hold the date and time, 7 the microseconds, 8 the source line and 9 the address.
  // The newline at the end makes sure that the log line has been read whole.
  const std::regex line(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6}) httpserver\.cpp:(\d+): )"
                        R"(Control interface serving on (\S+)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  // regex_search also finds a match in the middle of a line, so the character in front of it has
  // to be checked separately.
  EXPECT_TRUE(m.position(0) == 0 || err[static_cast<std::size_t>(m.position(0)) - 1] == '\n') << "a line of its own";
  EXPECT_GT(std::stoi(m[8]), 0);

  // A line stamped 12:00:00 stands for 06:15:00 UTC. Were the program to log in UTC, taking off
  // the 345 minutes would put the instant far before the start, and the first comparison below
  // would fail.
  std::tm logged{};
  // A std::tm counts years from 1900 and months from 0, whereas the log line shows them as on a
  // calendar.
  logged.tm_year = std::stoi(m[1]) - 1900;
  logged.tm_mon = std::stoi(m[2]) - 1;
  logged.tm_mday = std::stoi(m[3]);
  logged.tm_hour = std::stoi(m[4]);
  logged.tm_min = std::stoi(m[5]);
  logged.tm_sec = std::stoi(m[6]);
  // Read back as UTC and then moved by the zone's offset: the instant the line stands for.
  const auto instant = std::chrono::system_clock::from_time_t(timegm(&logged)) - std::chrono::minutes(5 * 60 + 45) +
                       std::chrono::microseconds(std::stoi(m[7]));
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Taken after the line was read, so that before and after enclose the moment it was written.
  const auto after = std::chrono::system_clock::now();
  // Each side has two seconds of slack. The cast cuts fractions towards zero, so a difference of
  // -2.9 seconds counts as -2 and still passes.
  EXPECT_GE(duration_cast<seconds>(instant - before).count(), -2) << "the line's time lies before the start";
  EXPECT_LE(duration_cast<seconds>(instant - after).count(), 2) << "the line's time lies after the test";
}

}  // namespace
}  // namespace e2e
