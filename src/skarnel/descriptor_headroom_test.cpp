// Which data-port connections are turned away for want of descriptors, what a shortage logs, and
// that only a connection on the data port is ever shut down.

#include "skarnel/descriptor_headroom.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

// One monitor event as the headroom sees it: A<fd> accepted, F<errno> accept failed, R<fd>
// a connection ended while <fd> is the lowest free descriptor (R with nothing: none is free).
struct Step {
  char event;
  std::optional<std::uint32_t> value;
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
      {"connections below the headroom pass", {{'A', 20}, {'A', 863}, {'R', 21}}},
      {"a flood: one line for the shortage, one when a connection below the headroom comes",
       {{'A', 863},
        {'A', 864, true, starts + "864 is within the last 160 of the limit of 1024"},
        {'A', 865, true},
        {'A', 1023, true},
        {'F', EMFILE},
        {'A', 864, true},
        {'A', 40, false, ends + ", after turning away 4 connections and 1 failed accepts"}}},
      {"the shortage ends when a connection frees a descriptor below the headroom",
       {{'A', 900, true, starts + "900"},
        {'R', 864},
        {'R', std::nullopt},
        {'R', 863, false, ends + ", after turning away 1 connections and 0 failed accepts"},
        {'R', 20}}},
      {"failed accepts start a shortage of their own",
       {{'F', EMFILE, false, failed},
        {'F', EMFILE},
        {'F', ENFILE},
        {'A', 1000, true},
        {'R', 50, false, ends + ", after turning away 1 connections and 3 failed accepts"}}},
      {"each shortage is logged afresh",
       {{'F', ENOBUFS, false, "data port: accept failed: no buffer space available;"},
        {'A', 10, false, ends},
        {'F', ENOMEM, false, "data port: accept failed: cannot allocate memory;"},
        {'R', 10, false, ends + ", after turning away 0 connections and 1 failed accepts"}}},
      {"under a low limit the headroom is a quarter of it",
       {{'A', 47}, {'A', 48, true, starts + "48 is within the last 16 of the limit of 64"}, {'R', 47, false, ends}},
       64},
      {"a peer that gave up before the accept is no shortage",
       {{'F', ECONNABORTED}, {'F', EAGAIN}, {'F', EPROTO}, {'A', 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorHeadroom headroom(kHeadroom);
    const std::uint64_t limit = c.limit;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      bool turnedAway = false;
      if (s.event == 'A') turnedAway = headroom.accepted(*s.value, limit);
      if (s.event == 'F') headroom.acceptFailed(*s.value);
      if (s.event == 'R') headroom.released(s.value, limit);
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
