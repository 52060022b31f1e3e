// Runs the program's command line, the real `version` and `serve` sub-commands with their flags,
// on arbitrary words. The serve action is replaced by one that records its call, so nothing
// starts serving; version runs for real, on a build time taken from the input.
//
// Input: one byte of switches, eight bytes of build time (seconds), then the words, separated by
// NUL bytes; the first word is the program's name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cmd/morv-tervala-ondrith/commands.h"
#include "types/state.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> words(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      out.emplace_back();
    } else {
      out.back().push_back(static_cast<char>(data[i]));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Local times in a zone with summer time and an abbreviation, as on most hosts.
  setenv("TZ", "Europe/Vienna", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::uint8_t switches = data[0];
  std::int64_t buildTime = 0;
  std::memcpy(&buildTime, data + 1, sizeof buildTime);
  if ((switches & 1u) == 0) buildTime %= 400'000'000'000;  // mostly years the JSON form can show

  std::ostringstream out, err, versionOut;
  auto app = cli::New("morv-tervala-ondrith", out, err);
  const types::BuildMeta meta{.ApplicationName = app.Name,
                              .Version = "0.0.1",
                              .BuildTime = {.seconds = buildTime, .nanoseconds = 0},
                              .GitURL = "https://example.org/detector.git",
                              .GitHash = "0123456789abcdef"};
  cmd::addVersion(app, meta);
  cmd::addServe(app, meta);

  int serveCalls = 0;
  app.subCommands().Get("serve")->Action = [&](const std::vector<std::string>& arguments) -> base::Status {
    ++serveCalls;
    check(arguments.size() == 1);
    return {};
  };

  // The version action writes to standard output; keep it off the fuzzer's console.
  std::streambuf* const saved = std::cout.rdbuf(versionOut.rdbuf());
  const auto commandLine = words(data + 9, size - 9);
  const int status = app.Run(commandLine);
  std::cout.rdbuf(saved);

  check(status == 0 || status == 1 || status == 2);
  check(serveCalls <= 1);
  if (serveCalls == 1) check(status == 0 && commandLine.size() >= 3 && commandLine[1] == "serve");
  // Only version can fail, and only where the build time has no JSON form.
  if (status == 1) check(commandLine.size() >= 2 && commandLine[1] == "version" && versionOut.str().empty());
  // Every usage error says why, on one of the two streams.
  if (status == 2) check(!out.str().empty() || !err.str().empty());
  if (!versionOut.str().empty()) {
    check(status == 0 && commandLine[1] == "version" && versionOut.str().back() == '\n');
  }
  return 0;
}
