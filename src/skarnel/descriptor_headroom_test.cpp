// Which data-port connections are turned away for want of descriptors, what a shortage logs, and
// that only a connection on the data port is ever shut down.

#include "skarnel/descriptor_headroom.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skarnel {
namespace {

constexpr std::uint64_t kLimit = 1024;
constexpr std::uint64_t kHeadroom = 160;  // connections from descriptor 864 on are turned away

// One monitor event as the headroom sees it: A<fd> accepted, F<errno> accept failed, R a
// connection ended; `lastFree` is what the process answers if asked then for the last of the
// lowest free descriptors that a shortage needs to be over (nothing: fewer are free). By default
// it is short of them.
struct Step {
  char event;
  std::optional<std::uint32_t> value = std::nullopt;
  std::optional<std::uint64_t> lastFree = 1000;
  bool turnedAway = false;  // for A: the expected decision
  std::string logged = {};  // the start of the line expected after this step, empty for none
};

TEST(DescriptorHeadroom, TurnsAwayConnectionsWithinTheHeadroomAndLogsEachShortageOnce) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t limit = kLimit;
  };
  const std::string starts = "data port: connection on descriptor ";
  const std::string failed = "data port: accept failed: too many open files;";
  const std::string ends = "data port: descriptors free again";
  const std::vector<Case> cases = {
      {"connections below the headroom pass", {{'A', 20}, {'A', 863}, {'R'}}},
      {"a flood: one line for the shortage, one when enough descriptors below the headroom are free",
       {{'A', 863},
        {'A', 864, 1000, true, starts + "864 is within the last 160 of the limit of 1024"},
        {'A', 865, 1000, true},
        {'A', 1023, 1000, true},
        {'F', EMFILE},
        {'A', 864, 1000, true},
        {'A', 40},
        {'R', {}, 863, false, ends + ", after turning away 4 connections and 1 failed accepts"},
        {'R', {}, 20}}},
      {"a descriptor that comes and goes below the headroom does not end it",
       {{'A', 900, 1000, true, starts + "900"},
        {'A', 12},
        {'R', {}, 950},
        {'A', 901, 1000, true},
        {'R', {}, std::nullopt},
        {'A', 13, 100, false, ends + ", after turning away 2 connections and 0 failed accepts"}}},
      {"failed accepts start a shortage of their own",
       {{'F', EMFILE, 1000, false, failed},
        {'F', EMFILE},
        {'F', ENFILE},
        {'A', 1000, 1000, true},
        {'R', {}, 50, false, ends + ", after turning away 1 connections and 3 failed accepts"}}},
      {"each shortage is logged afresh",
       {{'F', ENOBUFS, 1000, false, "data port: accept failed: no buffer space available;"},
        {'R', {}, 10, false, ends},
        {'F', ENOMEM, 1000, false, "data port: accept failed: cannot allocate memory;"},
        {'R', {}, 10, false, ends + ", after turning away 0 connections and 1 failed accepts"}}},
      {"a flood's late event after it left starts no shortage", {{'A', 900, 100}, {'A', 1023, 20}, {'R', {}, 20}}},
      {"a flood's late event ends the shortage it left",
       {{'A', 900, 1000, true, starts + "900"},
        {'A', 901, 100, false, ends + ", after turning away 1 connections and 0 failed accepts"},
        {'A', 902, 100}}},
      {"under a low limit the headroom is a quarter of it",
       {{'A', 47},
        {'A', 48, 60, true, starts + "48 is within the last 16 of the limit of 64"},
        {'R', {}, 47, false, ends}},
       64},
      {"a peer that gave up before the accept is no shortage",
       {{'F', ECONNABORTED}, {'F', EAGAIN}, {'F', EPROTO}, {'A', 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::uint64_t> lastFree;
    DescriptorHeadroom headroom(kHeadroom, [&lastFree](std::size_t count) {
      EXPECT_EQ(count, kFreeToEndShortage);
      return lastFree;
    });
    const std::uint64_t limit = c.limit;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      lastFree = s.lastFree;
      bool turnedAway = false;
      if (s.event == 'A') turnedAway = headroom.accepted(*s.value, limit);
      if (s.event == 'F') headroom.acceptFailed(*s.value);
      if (s.event == 'R') headroom.released(limit);
      EXPECT_EQ(turnedAway, s.turnedAway);
      const auto line = headroom.takeLogLine();
      if (s.logged.empty()) {
        EXPECT_FALSE(line) << *line;
      } else {
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->starts_with(s.logged)) << *line;
      }
      EXPECT_FALSE(headroom.takeLogLine()) << "a line is given once";
    }
  }
}

// The probe takes the lowest free descriptors in order, holes first, and gives each back.
TEST(DescriptorHeadroom, FindsTheLastOfTheLowestFreeDescriptors) {
  std::vector<int> opened;
  for (int i = 0; i < 3; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened[0] >= 0 && opened[0] < opened[1] && opened[1] < opened[2]);
  ::close(opened[1]);  // a hole below the last one
  EXPECT_EQ(lastOfLowestFreeDescriptors(1), opened[1]);
  const auto two = lastOfLowestFreeDescriptors(2);
  ASSERT_TRUE(two);
  EXPECT_GT(*two, static_cast<std::uint64_t>(opened[2]));
  EXPECT_EQ(lastOfLowestFreeDescriptors(1), opened[1]) << "the probes are closed again";

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(*two) + 1;  // room for the hole and one more
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto fits = lastOfLowestFreeDescriptors(2);
  const auto beyond = lastOfLowestFreeDescriptors(3);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(fits, two);
  EXPECT_FALSE(beyond) << "fewer are free than asked for";
  ::close(opened[0]);
  ::close(opened[2]);
}

TEST(DescriptorHeadroom, NoLimitTurnsNothingAway) {
  DescriptorHeadroom headroom;
  EXPECT_FALSE(headroom.accepted(UINT32_MAX, UINT64_MAX));
  EXPECT_FALSE(headroom.takeLogLine());
}

// A TCP socket on 127.0.0.1; closed with the value.
struct Fd {
  int fd = -1;
  explicit Fd(int d) : fd(d) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Fd listener(std::uint16_t& port) {
  Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, 8) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
  }
  port = ntohs(a.sin_port);
  return l;
}

Fd connectTo(std::uint16_t port) {
  Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << std::strerror(errno);
  return c;
}

// True if the peer of `client` sees the end of the stream, without waiting for it.
bool endedForPeer(const Fd& client) {
  char byte = 0;
  return ::recv(client.fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(DescriptorHeadroom, ShutsDownOnlyAConnectionAcceptedOnThePort) {
  std::uint16_t dataPort = 0;
  std::uint16_t otherPort = 0;
  const Fd data = listener(dataPort);
  const Fd other = listener(otherPort);
  const Fd client = connectTo(dataPort);
  const Fd accepted(::accept4(data.fd, nullptr, nullptr, SOCK_CLOEXEC));
  const Fd otherClient = connectTo(otherPort);
  const Fd otherAccepted(::accept4(other.fd, nullptr, nullptr, SOCK_CLOEXEC));
  const Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  struct Case {
    const char* name;
    int descriptor;
    bool shutDown;
  };
  // The ones to leave alone first, so that the data port's connection is still open for them.
  const std::vector<Case> cases = {
      {"the data port's listener", data.fd, false},
      {"a connection on another port", otherAccepted.fd, false},
      {"a file", file.fd, false},
      {"a closed descriptor", 100000, false},
      {"the client's end of a data-port connection (a different local port)", client.fd, false},
      {"a connection accepted on the data port", accepted.fd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shutDownConnection(c.descriptor, dataPort), c.shutDown);
  }
  EXPECT_TRUE(endedForPeer(client));
  EXPECT_FALSE(endedForPeer(otherClient));
  // The listener still accepts.
  const Fd again = connectTo(dataPort);
  const Fd acceptedAgain(::accept4(data.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  EXPECT_GE(acceptedAgain.fd, 0);
}

}  // namespace
}  // namespace skarnel
