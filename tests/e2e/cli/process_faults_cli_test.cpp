// Start-up faults of the built program seen from outside: ports it cannot bind as asked.

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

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

}  // namespace
}  // namespace e2e
