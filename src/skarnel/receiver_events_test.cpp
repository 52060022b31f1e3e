// Which connections count as receivers: only peers that completed the ZeroMQ handshake. Checked
// against the event sequence libzmq gives, with bare TCP peers (port scans, health checks) and
// ZeroMQ peers side by side.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.h>

#include "base/log_capture.h"
#include "skarnel/skarnel.h"
#include "skarnel/test_support.h"

namespace skarnel {
namespace {

using ::testing::ElementsAre;
using testing::Receiver;
using testing::receiveGuarded;

// A plain TCP connection to 127.0.0.1:<port>, closed with the object.
class BareConnection {
 public:
  explicit BareConnection(std::int64_t port, const std::string& greeting = "") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "cannot connect";
    if (!greeting.empty()) (void)!::write(fd_, greeting.data(), greeting.size());
  }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;
  ~BareConnection() { ::close(fd_); }

 private:
  int fd_;
};

// Our own PUSH socket with a monitor, to record the raw event sequence.
class RawMonitor {
 public:
  RawMonitor() : context_(zmq_ctx_new()), push_(zmq_socket(context_, ZMQ_PUSH)), pair_(zmq_socket(context_, ZMQ_PAIR)) {
    zmq_socket_monitor(push_, "inproc://raw-monitor", ZMQ_EVENT_ALL);
    zmq_connect(pair_, "inproc://raw-monitor");
    const int timeout = 2000;
    zmq_setsockopt(pair_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_bind(push_, ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
  }
  ~RawMonitor() {
    const int zero = 0;
    zmq_setsockopt(push_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(push_);
    zmq_close(pair_);
    zmq_ctx_term(context_);
  }
  struct Event {
    int number;
    std::uint32_t value;
  };
  // Events until `last` came (or nothing more within the time-out), LISTENING left out.
  std::vector<Event> until(int last) {
    std::vector<Event> events;
    for (;;) {
      zmq_msg_t header, endpoint;
      zmq_msg_init(&header);
      if (zmq_msg_recv(&header, pair_, 0) < 0) {
        zmq_msg_close(&header);
        return events;
      }
      Event e{};
      std::uint16_t number = 0;
      std::memcpy(&number, zmq_msg_data(&header), 2);
      std::memcpy(&e.value, static_cast<char*>(zmq_msg_data(&header)) + 2, 4);
      e.number = number;
      zmq_msg_close(&header);
      zmq_msg_init(&endpoint);
      zmq_msg_recv(&endpoint, pair_, 0);
      zmq_msg_close(&endpoint);
      if (e.number != ZMQ_EVENT_LISTENING) events.push_back(e);
      if (e.number == last) return events;
    }
  }

  std::int64_t port = testing::freePort();

 private:
  void* context_;
  void* push_;
  void* pair_;
};

// A ZeroMQ 3.0 greeting asking for the CURVE mechanism, which the service's socket does not
// speak: the handshake fails with a protocol error.
std::string curveGreeting() {
  std::string greeting(64, '\0');
  greeting[0] = '\xff';
  greeting[8] = '\x01';
  greeting[9] = '\x7f';
  greeting[10] = '\x03';
  greeting.replace(12, 5, "CURVE");
  return greeting;
}

std::vector<int> numbers(const std::vector<RawMonitor::Event>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e.number);
  return out;
}

// The sequence the counting relies on, as this libzmq gives it.
TEST(ReceiverEvents, LibzmqReportsHandshakesAndFailuresAsTheCountingExpects) {
  RawMonitor raw;
  {
    Receiver zmqPeer(raw.port);
    auto connected = raw.until(ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    ASSERT_THAT(numbers(connected), ElementsAre(ZMQ_EVENT_ACCEPTED, ZMQ_EVENT_HANDSHAKE_SUCCEEDED));
    EXPECT_EQ(connected[1].value, 0u) << "no descriptor with the handshake";
  }
  EXPECT_THAT(numbers(raw.until(ZMQ_EVENT_DISCONNECTED)), ElementsAre(ZMQ_EVENT_DISCONNECTED));

  struct Case {
    const char* name;
    std::string greeting;
    int failure;
  };
  const Case cases[] = {
      {"closes at once", "", ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL},
      {"fails the ZeroMQ handshake", curveGreeting(), ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t descriptor = 0;
    {
      BareConnection bare(raw.port, c.greeting);
      auto accepted = raw.until(ZMQ_EVENT_ACCEPTED);
      ASSERT_THAT(numbers(accepted), ElementsAre(ZMQ_EVENT_ACCEPTED));
      descriptor = accepted[0].value;
      if (!c.greeting.empty()) {
        // The peer fails the handshake and libzmq drops it by itself.
        auto dropped = raw.until(ZMQ_EVENT_DISCONNECTED);
        ASSERT_THAT(numbers(dropped), ElementsAre(c.failure, ZMQ_EVENT_DISCONNECTED));
        EXPECT_EQ(dropped[1].value, descriptor);
        continue;
      }
    }
    auto closed = raw.until(ZMQ_EVENT_DISCONNECTED);
    ASSERT_THAT(numbers(closed), ElementsAre(c.failure, ZMQ_EVENT_DISCONNECTED));
    EXPECT_EQ(closed[1].value, descriptor) << "the failure is followed directly by that connection's end";
  }
}

// Bare TCP peers that come and go around a ZeroMQ receiver change nothing: the deltas are the
// receiver's +1 and -1 alone, and the log names only the receiver.
TEST(ReceiverEvents, OnlyHandshakedPeersAreCounted) {
  struct Case {
    const char* name;
    std::string greeting;
  };
  const Case cases[] = {
      {"port scan", ""},
      {"failed handshake", curveGreeting()},
      {"another protocol", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture capture;
    const auto port = testing::freePort();
    auto transport = *Skarnel::New(port, "PUSH");
    transport->Verbose = true;
    ASSERT_TRUE(transport->Bind());
    auto deltas = transport->ConnectionMonitor();

    auto before = std::make_unique<BareConnection>(port, c.greeting);
    auto receiver = std::make_unique<Receiver>(port);
    EXPECT_EQ(receiveGuarded(*deltas), 1);
    auto during = std::make_unique<BareConnection>(port, c.greeting);
    before.reset();
    during.reset();
    receiver.reset();
    EXPECT_EQ(receiveGuarded(*deltas), -1);
    // A later receiver is counted from 0 again: nothing went negative or drifted meanwhile.
    Receiver again(port);
    EXPECT_EQ(receiveGuarded(*deltas), 1);
    std::vector<std::string> lines;
    for (const auto& m : capture.messages()) {
      if (m.starts_with("receiver ")) lines.push_back(m);
    }
    EXPECT_THAT(lines, ElementsAre("receiver connected", "receiver disconnected", "receiver connected"));
  }
}

// A bare TCP connection alone is no receiver: a send gives up instead of waiting for it.
TEST(ReceiverEvents, SendDoesNotWaitForABarePeer) {
  const auto port = testing::freePort();
  auto transport = *Skarnel::New(port, "PUSH");
  ASSERT_TRUE(transport->Bind());
  BareConnection bare(port);
  class Start : public Message {
   public:
    base::Result<Frame> SerializeData() const override { return std::make_shared<const std::string>(); }
    base::Result<Frame> SerializeMeta() const override { return std::make_shared<const std::string>("start"); }
  };
  auto sent = transport->Send(Start());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "no receiver connected");
}

// Peers that keep reconnecting while the transport binds are all seen: the monitor is attached
// before the socket listens, so the count is exactly 1 with the peer there, 0 when it left.
TEST(ReceiverEvents, PeerConnectingDuringBindIsCounted) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const auto port = testing::freePort();
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_PULL);
    const int ivl = 1;
    zmq_setsockopt(pull, ZMQ_RECONNECT_IVL, &ivl, sizeof ivl);
    zmq_connect(pull, ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
    auto transport = *Skarnel::New(port, "PUSH");
    ASSERT_TRUE(transport->Bind());
    auto deltas = transport->ConnectionMonitor();
    EXPECT_EQ(receiveGuarded(*deltas), 1);
    const int zero = 0;
    zmq_setsockopt(pull, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(pull);
    zmq_ctx_term(context);
    EXPECT_EQ(receiveGuarded(*deltas), -1);
  }
}

}  // namespace
}  // namespace skarnel
