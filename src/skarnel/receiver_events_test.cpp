// Which connections count as receivers: only peers that completed the ZeroMQ handshake. Checked
// against the event sequence libzmq gives, with stray peers of every kind (port scans, health
// checks, ZeroMQ sockets of other types, TLS and HTTP clients) beside a ZeroMQ receiver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture.h"
#include "skarnel/skarnel.h"
#include "skarnel/stray_peers_test.h"
#include "skarnel/test_support.h"

namespace skarnel {
namespace {

using testing::BareConnection;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Receiver;
using testing::strayKinds;
using testing::StrayPeer;

// Our own PUSH socket with a monitor, to record the raw event sequence; set up as the transport
// sets up its own.
class RawMonitor {
 public:
  RawMonitor() : context_(zmq_ctx_new()), push_(zmq_socket(context_, ZMQ_PUSH)), pair_(zmq_socket(context_, ZMQ_PAIR)) {
    zmq_socket_monitor(push_, "inproc://raw-monitor", ZMQ_EVENT_ALL);
    zmq_connect(pair_, "inproc://raw-monitor");
    zmq_setsockopt(push_, ZMQ_ZAP_DOMAIN, "raw", 3);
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

std::vector<int> numbers(const std::vector<RawMonitor::Event>& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e.number);
  return out;
}

// The sequences the counting relies on, as this libzmq gives them.
TEST(ReceiverEvents, LibzmqReportsHandshakesAndFailuresAsTheCountingExpects) {
  RawMonitor raw;
  {
    Receiver zmqPeer(raw.port);
    auto connected = raw.until(ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    ASSERT_THAT(numbers(connected), ElementsAre(ZMQ_EVENT_ACCEPTED, ZMQ_EVENT_HANDSHAKE_SUCCEEDED));
    EXPECT_EQ(connected[1].value, 0u) << "no descriptor with the handshake";
  }
  EXPECT_THAT(numbers(raw.until(ZMQ_EVENT_DISCONNECTED)), ElementsAre(ZMQ_EVENT_DISCONNECTED));

  for (const auto& kind : strayKinds()) {
    SCOPED_TRACE(kind.name);
    std::vector<RawMonitor::Event> ended;
    std::uint32_t descriptor = 0;
    {
      StrayPeer peer(raw.port, kind);
      auto accepted = raw.until(ZMQ_EVENT_ACCEPTED);
      ASSERT_THAT(numbers(accepted), ElementsAre(ZMQ_EVENT_ACCEPTED));
      descriptor = accepted[0].value;
      // A peer that sent something is dropped by libzmq while it is still connected.
      if (!kind.bytes.empty() || kind.zmqType >= 0) ended = raw.until(ZMQ_EVENT_DISCONNECTED);
    }
    if (ended.empty()) ended = raw.until(ZMQ_EVENT_DISCONNECTED);
    EXPECT_THAT(kind.sequences, Contains(numbers(ended)));
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back().value, descriptor) << "the end names the accepted connection";
  }
}

// Stray peers of every kind that come and go around a ZeroMQ receiver, and stay connected while
// messages go out, change nothing: the count follows the receiver alone, the log names
// only the receiver, and the receiver gets every message.
TEST(ReceiverEvents, OnlyHandshakedPeersAreCountedOrSentTo) {
  class Batch : public Message {
   public:
    base::Result<Frame> SerializeData() const override { return Frame(std::string("data")); }
    base::Result<Frame> SerializeMeta() const override { return Frame(std::string("meta")); }
  };
  constexpr int kMessages = 8;
  for (const auto& kind : strayKinds()) {
    SCOPED_TRACE(kind.name);
    base::LogCapture capture;
    const auto port = testing::freePort();
    auto transport = *Skarnel::New(port, "PUSH");
    transport->Verbose = true;
    ASSERT_TRUE(transport->Bind());

    auto before = std::make_unique<StrayPeer>(port, kind);
    auto receiver = std::make_unique<Receiver>(port);
    EXPECT_TRUE(testing::receiversBecome(*transport, 1));
    auto during = std::make_unique<StrayPeer>(port, kind);
    // Time for libzmq to take or drop the stray peer before the messages go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(transport->Send(Batch()));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(receiver->receive().size(), 2u) << "message " << i;
    EXPECT_EQ(transport->ReceiverDepartures(), 0) << "a stray peer is no receiver that left";
    before.reset();
    during.reset();
    receiver.reset();
    EXPECT_TRUE(testing::receiversBecome(*transport, 0));
    EXPECT_EQ(transport->ReceiverDepartures(), 1) << "the receiver that left, counted once";
    // A later receiver is counted from 0 again: nothing went negative or drifted meanwhile.
    Receiver again(port);
    EXPECT_TRUE(testing::receiversBecome(*transport, 1));
    // The lines as logged, each before its count changed.
    const auto receiverLines = [&capture] {
      std::vector<std::string> lines;
      for (const auto& m : capture.messages()) {
        if (m.starts_with("receiver ")) lines.push_back(m);
      }
      return lines;
    };
    EXPECT_TRUE(testing::eventually([&] { return receiverLines().size() >= 3; }));
    EXPECT_THAT(receiverLines(), ElementsAre("receiver connected", "receiver disconnected", "receiver connected"));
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
    base::Result<Frame> SerializeData() const override { return Frame(); }
    base::Result<Frame> SerializeMeta() const override { return Frame(std::string("start")); }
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
    EXPECT_TRUE(testing::receiversBecome(*transport, 1));
    const int zero = 0;
    zmq_setsockopt(pull, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(pull);
    zmq_ctx_term(context);
    EXPECT_TRUE(testing::receiversBecome(*transport, 0));
  }
}

}  // namespace
}  // namespace skarnel
