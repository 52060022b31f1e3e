// Start-up faults of the built program seen from outside: ports it cannot bind as asked, and
// the self-restart for huge pages in a privileged process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "testkit/scratch_directory.h"

namespace e2e {
namespace {

TEST(ServeStartup, DataPortOutsideTheTcpRangeIsRefusedBeforeAnythingIsBound) {
  struct Case {
    std::string port;
    std::string reason;
  };
  const Case cases[] = {
      {"0", "invalid data port 0: must be between 1 and 65535"},
      {"-1", "invalid data port -1: must be between 1 and 65535"},
      {"65536", "invalid data port 65536: must be between 1 and 65535"},
      {"70000", "invalid data port 70000: must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The ini file does not exist: the port is refused before the detector is looked at.
    const auto finished = run({binary("morv-tervala-ondrith"), "serve", "-control-port", "0", "-data-port", c.port,
                               "/nonexistent/morv-e2e/none.ini"});
    EXPECT_EQ(finished.out, "error: could not bind skarnel to port: " + c.reason + "\n");
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(finished.status, 1);
  }
}

// The environment the process was started with last, as the kernel keeps it: after a restart,
// the one the program passed to execv.
std::vector<std::string> startEnvironment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// A copy of the program with a file capability, run by an unprivileged user, gains that
// capability and so runs with AT_SECURE, where the C library empties or drops GLIBC_TUNABLES:
// a restart guarded by that variable alone would restart there, or start itself forever.
TEST(Startup, RestartsForHugePagesAtMostOnceAndNeverWhenPrivileged) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a file capability and changing user need root";
  if (std::getenv("GLIBC_TUNABLES") != nullptr || std::getenv("MORV_HUGE_PAGES_RESTARTED") != nullptr) {
    GTEST_SKIP() << "the test's own environment sets what the restart decides on";
  }
  const testkit::ScratchDirectory scratch("morv-e2e-secure");
  const auto& dir = scratch.path();
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  const auto copy = (dir / "morv-tervala-ondrith").string();
  std::filesystem::copy_file(binary("morv-tervala-ondrith"), copy, std::filesystem::copy_options::overwrite_existing);
  const auto ini = (dir / "detector.ini").string();
  std::ofstream(ini) << "";
  std::filesystem::permissions(ini, std::filesystem::perms(0644));
  const auto capped = run({"/usr/sbin/setcap", "cap_net_bind_service+ep", copy});
  if (capped.status != 0) GTEST_SKIP() << "cannot set a file capability here: " << capped.err;

  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool restarted;
  };
  const Case cases[] = {
      {"plain start", {binary("morv-tervala-ondrith")}, true},
      {"privileged start", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto argv = c.command;
    for (const auto& word : {std::string("serve"), std::string("-dummy-output"), std::string("-control-port"),
                             std::to_string(freePort()), ini}) {
      argv.push_back(word);
    }
    Process service(argv);
    ASSERT_TRUE(service.awaitErr("Control interface serving on")) << service.err() << service.out();
    const auto environment = startEnvironment(service.pid());
    const auto has = [&](const std::string& entry) {
      return std::find(environment.begin(), environment.end(), entry) != environment.end();
    };
    const auto hasName = [&](const std::string& name) {
      return std::any_of(environment.begin(), environment.end(),
                         [&](const std::string& e) { return e.starts_with(name + "="); });
    };
    if (c.restarted) {
      EXPECT_TRUE(has("GLIBC_TUNABLES=glibc.malloc.hugetlb=1"));
      EXPECT_TRUE(has("MORV_HUGE_PAGES_RESTARTED=" + std::to_string(service.pid())));
    } else {
      EXPECT_FALSE(hasName("GLIBC_TUNABLES"));
      EXPECT_FALSE(hasName("MORV_HUGE_PAGES_RESTARTED"));
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.awaitExit(std::chrono::seconds(10)), 128 + SIGTERM);
  }
}

}  // namespace
}  // namespace e2e
