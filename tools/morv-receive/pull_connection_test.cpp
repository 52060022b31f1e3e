/*
 * Runs PullConnection against a real loopback socket whose other end writes ZMTP bytes by hand.
 * Everything happens on one thread, so the connection advances only while a test polls it, and
 * accepting is interleaved with polling for that reason. A recorder notes the reader's callbacks,
 * and the tests compare these and the error texts after a normal message, a hang-up between
 * messages, one inside a message, and a stream of another protocol.
 */
#include "morv-receive/pull_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace receive {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// The service's end, spoken by hand: a listening socket that accepts one connection at a time.
class FakePeer {
 public:
  // Binding without a port lets the system choose a free one, which is read back for the receiver.
  // Until listen is called, connects to it are refused.
  FakePeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port = std::to_string(ntohs(address.sin_port));
  }
  ~FakePeer() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  void listen() { ASSERT_EQ(::listen(listener_, 4), 0); }
  // Accepts the next connection (the receiver connects while it polls) and greets it.
  void accept(PullConnection& connection, bool greet = true) {
    // Each round polls for up to 20 ms and then waits up to 20 ms in accept, so neither side can
    // block the other for good; 50 rounds give about two seconds.
    for (int i = 0; i < 50 && peer_ < 0; ++i) {
      ASSERT_TRUE(connection.poll(20ms));
      timeval none{0, 20'000};
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      peer_ = ::accept(listener_, nullptr, nullptr);
    }
    ASSERT_GE(peer_, 0) << "the receiver did not connect";
    if (!greet) return;
    send(ZmtpReader::hello("PUSH"));
  }
  void send(const std::string& bytes) { ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void hangUp() {
    ::close(peer_);
    // Back to -1, or the loop in accept would take the old connection for a new one.
    peer_ = -1;
  }
  std::string port;

 private:
  int listener_ = -1;
  int peer_ = -1;
};

struct Recorder : ZmtpReader::Handler {
  std::vector<std::string> calls;
  std::size_t second = 0;
  void firstFrame(std::string_view bytes, bool) override {
    calls.push_back("first " + std::string(bytes));
    second = 0;
  }
  void secondFrame(std::string_view bytes, bool last) override {
    // The frame may come in several pieces, depending on the reads, so only its total size is
    // recorded.
    second += bytes.size();
    if (last) calls.push_back("second of " + std::to_string(second));
  }
  void messageEnd(int) override { calls.push_back("end"); }
};

// Polls until the handler has seen `calls` calls, the connection is gone, or a poll fails; gives
// the failure's text.
std::string pollUntil(PullConnection& connection, const Recorder& recorder, std::size_t calls) {
  // Needs a connection that is already up, as it stops at once otherwise. Asking for more calls
  // than can come, such as 99, means polling until the connection is gone.
  for (int i = 0; i < 100 && recorder.calls.size() < calls && connection.connected(); ++i) {
    if (auto polled = connection.poll(20ms); !polled) return polled.error().text();
  }
  return "";
}

TEST(PullConnection, ConnectsOnceThePeerListensAndAgainAfterItLeft) {
  FakePeer peer;
  Recorder recorder;
  ZmtpReader reader(recorder);
  PullConnection connection("127.0.0.1", peer.port, reader, 16);  // a small buffer: messages span reads
  // Nobody listens yet: polling waits and tries again, quietly.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(connection.poll(20ms));
  peer.listen();
  peer.accept(connection);
  // The first frame has the "more" flag 1, length 4 and "meta"; the last has flag 0 and length
  // 0x20, that is 32. These 40 bytes take at least three reads of 16.
  peer.send(std::string("\x01\x04meta\x00\x20", 8) + std::string(32, 'd'));
  EXPECT_EQ(pollUntil(connection, recorder, 3), "");
  EXPECT_THAT(recorder.calls, ElementsAre("first meta", "second of 32", "end"));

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

TEST(PullConnection, AConnectionLostInsideAMessageIsAFault) {
  FakePeer peer;
  peer.listen();
  Recorder recorder;
  ZmtpReader reader(recorder);
  PullConnection connection("127.0.0.1", peer.port, reader);
  peer.accept(connection);
  // The second frame announces 32 bytes but only the 4 of "half" follow, so the hang-up falls
  // inside it.
  peer.send(std::string("\x01\x04meta\x00\x20half", 12));
  EXPECT_EQ(pollUntil(connection, recorder, 1), "");
  peer.hangUp();
  EXPECT_THAT(pollUntil(connection, recorder, 99), HasSubstr("lost in the middle of a message"));
  // Dropping has reset the reader, so the next connection does not continue the broken message.
  EXPECT_FALSE(reader.midMessage());
}

TEST(PullConnection, AStreamThatIsNotZmtpIsDroppedWithItsReason) {
  FakePeer peer;
  peer.listen();
  Recorder recorder;
  ZmtpReader reader(recorder);
  PullConnection connection("127.0.0.1", peer.port, reader);
  peer.accept(connection, /*greet=*/false);
  // The padding makes the stream longer than the 64 bytes of a ZMTP greeting, so the reader is not
  // left waiting for more.
  peer.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'));
  EXPECT_THAT(pollUntil(connection, recorder, 1), HasSubstr("dropped: the peer does not speak ZMTP"));
  EXPECT_FALSE(connection.connected());
  EXPECT_TRUE(recorder.calls.empty());
}

}  // namespace
}  // namespace receive
