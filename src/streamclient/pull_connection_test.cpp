#include "streamclient/pull_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace streamclient {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// The service's end, spoken by hand: a listening socket on the loopback address of `family` that
// accepts one connection at a time.
class FakePeer {
 public:
  explicit FakePeer(int family = AF_INET) {
    listener_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      size = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(address);
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof a4;
    }
    bound = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port = std::to_string(ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                                   : reinterpret_cast<sockaddr_in&>(address).sin_port));
    timeval slice{0, 20'000};
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  }
  ~FakePeer() {
    if (peer_ >= 0) ::close(peer_);
    if (listener_ >= 0) ::close(listener_);
  }
  void listen() { ASSERT_EQ(::listen(listener_, 4), 0); }
  // Accepts the next connection (the receiver connects while it polls) and greets it.
  void accept(PullConnection& connection, bool greet = true) {
    for (int i = 0; i < 50 && peer_ < 0; ++i) {
      ASSERT_TRUE(connection.poll(20ms));
      peer_ = ::accept(listener_, nullptr, nullptr);
    }
    ASSERT_GE(peer_, 0) << "the receiver did not connect";
    if (!greet) return;
    send(ZmtpReader::hello("PUSH"));
  }
  // Whether the receiver connected again while it was polled a few times.
  bool reconnected(PullConnection& connection) {
    if (peer_ >= 0) hangUp();
    for (int i = 0; i < 10 && peer_ < 0; ++i) {
      (void)connection.poll(20ms);
      peer_ = ::accept(listener_, nullptr, nullptr);
    }
    return peer_ >= 0;
  }
  void send(const std::string& bytes) { ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // What the receiver sent so far.
  std::string received() {
    char chunk[4096];
    for (ssize_t n; (n = ::recv(peer_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
      received_.append(chunk, std::size_t(n));
    return received_;
  }
  // Closes after reading what came, so that the close is an orderly one.
  void hangUp() {
    (void)received();
    ::close(peer_);
    peer_ = -1;
    received_.clear();
  }
  bool bound = false;
  std::string port;

 private:
  int listener_ = -1;
  int peer_ = -1;
  std::string received_;
};

struct Recorder : ZmtpReader::Handler {
  std::vector<std::string> calls;
  std::size_t second = 0;
  void firstFrame(std::string_view bytes, bool) override {
    calls.push_back("first " + std::string(bytes));
    second = 0;
  }
  void secondFrame(std::string_view bytes, bool last) override {
    second += bytes.size();
    if (last) calls.push_back("second of " + std::to_string(second));
  }
  void messageEnd(int) override { calls.push_back("end"); }
};

// Polls until `done`, or a poll fails (its failure is given), or many polls went by.
std::optional<base::Error> pollUntil(PullConnection& connection, const std::function<bool()>& done) {
  for (int i = 0; i < 150 && !done(); ++i) {
    if (auto polled = connection.poll(20ms); !polled) return polled.error();
  }
  return std::nullopt;
}

// Polls until the handler has seen `calls` calls, the connection is gone, or a poll fails; gives
// the failure's text.
std::string pollUntil(PullConnection& connection, const Recorder& recorder, std::size_t calls) {
  const auto failure = pollUntil(connection, [&] { return recorder.calls.size() >= calls || !connection.connected(); });
  return failure ? failure->text() : "";
}

// A greeting as libzmq sends it, of the given mechanism.
std::string greeting(std::string_view mechanism) {
  std::string g = ZmtpReader::hello("PUSH").substr(0, 64);
  g.replace(12, 20, std::string(20, '\0')).replace(12, mechanism.size(), mechanism);
  return g;
}

std::string command(std::string_view name, std::string_view data) {
  return std::string{'\x04', static_cast<char>(1 + name.size() + data.size()), static_cast<char>(name.size())} +
         std::string(name) + std::string(data);
}

TEST(PullConnection, ConnectsOnceThePeerListensAndAgainAfterItLeft) {
  FakePeer peer;
  Recorder recorder;
  ZmtpReader reader(recorder);
  PullConnection connection("127.0.0.1", peer.port, reader, {.bufferBytes = 16});  // messages span reads
  // Nobody listens yet: polling waits and tries again, quietly.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(connection.poll(20ms));
  peer.listen();
  peer.accept(connection);
  peer.send(std::string("\x01\x04meta\x00\x20", 8) + std::string(32, 'd'));
  EXPECT_EQ(pollUntil(connection, recorder, 3), "");
  EXPECT_THAT(recorder.calls, ElementsAre("first meta", "second of 32", "end"));
  EXPECT_EQ(peer.received(), ZmtpReader::hello()) << "our greeting and READY, whole";

  // Gone between two messages: nothing to report, and the receiver comes back.
  peer.hangUp();
  EXPECT_EQ(pollUntil(connection, recorder, 99), "");
  EXPECT_FALSE(connection.connected());
  peer.accept(connection);
  EXPECT_TRUE(connection.connected());
  peer.send(std::string("\x01\x01m\x00\x01x", 6));
  EXPECT_EQ(pollUntil(connection, recorder, 6), "");
  EXPECT_EQ(recorder.calls.size(), 6u);
}

TEST(PullConnection, ReachesTheSenderByAnyKindOfHost) {
  const struct {
    const char* host;
    int family;
    const char* endpoint;
  } cases[] = {
      {"127.0.0.1", AF_INET, "tcp://127.0.0.1:"},
      {"localhost", AF_INET, "tcp://localhost:"},
      {"::1", AF_INET6, "tcp://[::1]:"},
  };
  std::string missing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    FakePeer peer(c.family);
    if (!peer.bound) {
      missing += std::string(" ") + c.host;
      continue;
    }
    peer.listen();
    Recorder recorder;
    ZmtpReader reader(recorder);
    PullConnection connection(c.host, peer.port, reader);
    EXPECT_EQ(connection.endpoint(), c.endpoint + peer.port);
    peer.accept(connection);
    peer.send(std::string("\x01\x01m\x00\x01x", 6));
    EXPECT_EQ(pollUntil(connection, recorder, 3), "");
    EXPECT_THAT(recorder.calls, ElementsAre("first m", "second of 1", "end"));
  }
  if (!missing.empty()) GTEST_SKIP() << "no loopback address for" << missing;
}

TEST(PullConnection, AConnectionLostInsideAMessageIsAFault) {
  FakePeer peer;
  peer.listen();
  Recorder recorder;
  ZmtpReader reader(recorder);
  PullConnection connection("127.0.0.1", peer.port, reader);
  peer.accept(connection);
  peer.send(std::string("\x01\x04meta\x00\x20half", 12));
  EXPECT_EQ(pollUntil(connection, recorder, 1), "");
  peer.hangUp();
  EXPECT_THAT(pollUntil(connection, recorder, 99), HasSubstr("lost in the middle of a message"));
  EXPECT_FALSE(reader.midMessage());
}

// A peer that is no sender we can use says so at every attempt: it is named, and not tried again.
TEST(PullConnection, APeerThatCannotBeUsedIsNamedAndNotTriedAgain) {
  const struct {
    const char* name;
    std::string says;
    const char* fault;
  } cases[] = {
      {"HTTP", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'),
       "dropped: the sender does not speak ZMTP"},
      {"ten bytes of something else", "0123456789", "dropped: the sender does not speak ZMTP"},
      {"CURVE", greeting("CURVE"),
       "dropped: the sender asks for the CURVE mechanism, which morv-receive does not speak"},
      {"PLAIN", greeting("PLAIN"), "dropped: the sender asks for the PLAIN mechanism"},
      {"a PUB socket", ZmtpReader::hello("PUB"), "dropped: the sender is a PUB socket, not PUSH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    peer.listen();
    Recorder recorder;
    ZmtpReader reader(recorder);
    PullConnection connection("127.0.0.1", peer.port, reader);
    peer.accept(connection, /*greet=*/false);
    peer.send(c.says);
    const auto fault = pollUntil(connection, [] { return false; });
    ASSERT_TRUE(fault);
    EXPECT_THAT(fault->text(), HasSubstr(c.fault));
    EXPECT_NE(fault->find<LastingFault>(), nullptr);
    EXPECT_TRUE(connection.gaveUp());
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(peer.received().substr(0, 11), ZmtpReader::hello().substr(0, 11));
    if (c.says.size() == 64) {
      EXPECT_EQ(peer.received().size(), 11u) << "our mechanism never went out";
    }
    EXPECT_FALSE(peer.reconnected(connection));
  }
}

TEST(PullConnection, AHostThatDoesNotResolveIsALastingFault) {
  Recorder recorder;
  ZmtpReader reader(recorder);
  PullConnection connection("no!such!host.invalid", "22001", reader);  // no valid name, so nobody is asked
  const auto polled = connection.poll(20ms);
  ASSERT_FALSE(polled);
  EXPECT_THAT(polled.error().text(), HasSubstr("cannot resolve host no!such!host.invalid: "));
  EXPECT_NE(polled.error().find<LastingFault>(), nullptr);
  EXPECT_TRUE(connection.gaveUp());
}

// A peer that leaves during the handshake, or does not finish it in time, may be a sender that
// stalled or restarted: it is named and tried again. One that leaves without a word is quiet.
TEST(PullConnection, AHandshakeThatDoesNotFinishIsNamedAndTriedAgain) {
  const std::string hello = ZmtpReader::hello("PUSH");
  const struct {
    const char* name;
    std::string says;
    bool hangUp;
    const char* fault;  // empty: none
  } cases[] = {
      {"silent", "", false, "dropped: the sender sent no greeting in 0.2 s"},
      {"part of a greeting", hello.substr(0, 20), false,
       "dropped: the sender sent 20 of the 64 bytes of its greeting in 0.2 s"},
      {"a greeting without READY", hello.substr(0, 64), false, "dropped: the sender sent no READY command in 0.2 s"},
      {"closes during its greeting", hello.substr(0, 20), true,
       "closed the connection during its greeting (20 of 64 bytes)"},
      {"closes after its greeting", hello.substr(0, 64), true, "closed the connection after its greeting"},
      {"closes without a word", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    peer.listen();
    Recorder recorder;
    ZmtpReader reader(recorder);
    PullConnection connection("127.0.0.1", peer.port, reader, {.handshakeTimeout = 200ms});
    peer.accept(connection, /*greet=*/false);
    if (!c.says.empty()) peer.send(c.says);
    if (c.hangUp) {
      EXPECT_FALSE(pollUntil(connection, [&] { return peer.received().size() >= 11; }));
      peer.hangUp();
    }
    const auto fault = pollUntil(connection, [&] { return !connection.connected(); });
    if (*c.fault == '\0') {
      EXPECT_FALSE(fault) << fault->text();
    } else {
      ASSERT_TRUE(fault);
      EXPECT_THAT(fault->text(), HasSubstr(c.fault));
      EXPECT_EQ(fault->find<LastingFault>(), nullptr);
    }
    EXPECT_FALSE(connection.gaveUp());
    EXPECT_TRUE(peer.reconnected(connection));
  }
}

TEST(PullConnection, APingGetsItsPongWithItsContext) {
  FakePeer peer;
  peer.listen();
  Recorder recorder;
  ZmtpReader reader(recorder);
  PullConnection connection("127.0.0.1", peer.port, reader);
  peer.accept(connection);
  const std::string pong = command("PONG", "ctx-1");
  peer.send(std::string("\x01\x01m\x00\x01x", 6) + command("PING", std::string("\x00\x1e", 2) + "ctx-1") +
            std::string("\x01\x01n\x00\x01y", 6));
  const auto fault =
      pollUntil(connection, [&] { return peer.received().size() >= ZmtpReader::hello().size() + pong.size(); });
  EXPECT_FALSE(fault);
  EXPECT_EQ(peer.received(), ZmtpReader::hello() + pong);
  EXPECT_EQ(pollUntil(connection, recorder, 6), "");
  EXPECT_THAT(recorder.calls, ElementsAre("first m", "second of 1", "end", "first n", "second of 1", "end"));
}

// A sender whose PINGs promise traffic within their TTL and then falls silent is gone (its host
// may have vanished without closing): connect again, quietly as after any sender that went away.
TEST(PullConnection, ASenderSilentPastItsPingTtlIsGone) {
  FakePeer peer;
  peer.listen();
  Recorder recorder;
  ZmtpReader reader(recorder);
  PullConnection connection("127.0.0.1", peer.port, reader);
  peer.accept(connection);
  peer.send(command("PING", std::string("\x00\x01", 2)));  // 100 ms
  EXPECT_FALSE(pollUntil(connection, [&] { return !connection.connected(); }));
  EXPECT_FALSE(connection.connected());
  EXPECT_TRUE(peer.reconnected(connection));
}

}  // namespace
}  // namespace streamclient
