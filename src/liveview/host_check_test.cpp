#include "liveview/host_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace liveview {
namespace {

// A machine named lab-pc with the address 192.0.2.7 and a link-local fe80::1, whose live view
// was told to listen on "Viewer.Lab.".
LocalHosts labMachine() {
  auto hosts = fixedHosts("Viewer.Lab.");
  for (const char* h : {"lab-pc", "192.0.2.7", "fe80::1"}) hosts.add(h);
  return hosts;
}

TEST(HostCheck, AnswersOnlyHostsThatNameThisMachine) {
  struct Case {
    std::string_view host;
    bool answered;
  };
  const Case cases[] = {
      // Loopback, in every form a browser or a tool writes it; the port is not looked at.
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost:1", true},
      {"localhost.", true},
      {"localhost:", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"[::1]", true},
      {"[::1]:9000", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"[::ffff:127.0.0.1]:80", true},
      // The machine's name and addresses, and the name the view listens on.
      {"lab-pc:8080", true},
      {"192.0.2.7:8080", true},
      {"[FE80::1%25eth0]:8080", true},
      {"viewer.lab", true},
      {"VIEWER.LAB.:80", true},
      // Anything else: a rebinding page's name, also one that merely begins or ends like ours.
      {"", false},
      {"attacker.example", false},
      {"attacker.example:8080", false},
      {"localhost.attacker.example", false},
      {"attacker.localhost", false},
      {"lab-pc.attacker.example", false},
      {"viewer.lab.attacker.example:80", false},
      {"localhost..", false},
      // Other addresses, and other spellings of ours that no browser sends.
      {"127.0.0.2", false},
      {"192.0.2.77", false},
      {"127.1", false},
      {"2130706433", false},
      {"[::2]", false},
      // Not of the form host[:port].
      {"localhost:80x", false},
      {"localhost:8080:1", false},
      {"[localhost]", false},
      {"[127.0.0.1]", false},
      {"127.0.0.1%25lo", false},
      {"localhost%25lo", false},
      {"[::1", false},
      {"[::1]x", false},
      {"user@localhost", false},
  };
  const auto hosts = labMachine();
  for (const auto& c : cases) EXPECT_EQ(namesLocalHost(c.host, hosts), c.answered) << c.host;
}

TEST(HostCheck, TheMachinesOwnNameCounts) {
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_TRUE(namesLocalHost(name, machineHosts())) << name;
  EXPECT_FALSE(namesLocalHost(name + std::string(".attacker.example"), machineHosts())) << name;
}

}  // namespace
}  // namespace liveview
