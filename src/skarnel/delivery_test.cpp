// What a receiver that went away had not confirmed, against peers whose every byte the test
// knows: one that read everything, one that stopped reading and was reset, and messages sent
// after a receiver left.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "skarnel/raw_pull_peer_test.h"
#include "skarnel/skarnel.h"
#include "skarnel/test_support.h"

namespace skarnel {
namespace {

using testing::eventually;
using testing::RawPullPeer;

class Batch : public Message {
 public:
  Batch(std::size_t bytes, std::int64_t events) : data_(bytes, 'e'), events_(events) {}
  base::Result<Frame> SerializeData() const override { return Frame(data_); }
  base::Result<Frame> SerializeMeta() const override { return Frame(std::string(R"({"type":"events"})")); }
  std::int64_t CarriedEvents() const override { return events_; }
  bool IsBatch() const override { return true; }

 private:
  std::string data_;
  std::int64_t events_;
};

// A message that is no batch, with a meta part long enough for a length of eight bytes.
class Start : public Message {
 public:
  base::Result<Frame> SerializeData() const override { return Frame(); }
  base::Result<Frame> SerializeMeta() const override { return Frame(std::string(300, 's')); }
};

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = *Skarnel::New(port, "PUSH");
    ASSERT_TRUE(transport->Bind());
  }
  bool departuresBecome(std::int64_t n) {
    return eventually([&] { return transport->ReceiverDepartures() == n; });
  }
  const std::int64_t port = testing::freePort();
  std::unique_ptr<Skarnel> transport;
};

// The stream's position is exactly what reached the peer after the handshake, so a peer that
// read everything and left has nothing unconfirmed.
TEST_F(Delivery, APeerThatReadEverythingConfirmedIt) {
  RawPullPeer peer(port);
  ASSERT_TRUE(testing::receiversBecome(*transport, 1));
  ASSERT_TRUE(transport->Send(Start()));
  for (const std::size_t bytes : {0UL, 10UL, 255UL, 256UL, 70000UL}) ASSERT_TRUE(transport->Send(Batch(bytes, 7)));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(peer.receive()) << "message " << i;
  EXPECT_EQ(peer.bytesReceived(), kHandshakeBytes + transport->StreamPosition());
  // The kernel acknowledges what came in its own time; a reset then leaves nothing unconfirmed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  peer.reset();
  ASSERT_TRUE(departuresBecome(1));
  const auto loss = transport->LossOfDeparture(1, 0);
  ASSERT_TRUE(loss);
  EXPECT_EQ(loss->unconfirmed, Unconfirmed{});
  EXPECT_EQ(transport->EventsNotConfirmed(), 0);
  EXPECT_FALSE(transport->LossOfDeparture(2, 0)) << "no such departure";
}

// A peer that read one batch, stopped, and was reset with batches queued: what its kernel had not
// acknowledged is counted when it leaves, in whole batches, the last ones.
TEST_F(Delivery, APeerResetWithBatchesQueuedLeavesThemCounted) {
  RawPullPeer peer(port, /*receiveBuffer=*/4096);
  ASSERT_TRUE(testing::receiversBecome(*transport, 1));
  constexpr std::size_t kBytes = 200'000;
  constexpr int kBatches = 6;
  // Batch i carries 1000 * i events, so the events tell which batches were counted.
  for (int i = 1; i <= kBatches; ++i) ASSERT_TRUE(transport->Send(Batch(kBytes, 1000 * i)));
  ASSERT_TRUE(peer.receive());
  // What the kernel took for the peer: whole batches of it were acknowledged at most.
  ASSERT_TRUE(eventually([&] { return peer.unread() > 0; }));
  const auto queuedBatches = static_cast<int>(peer.unread() / kBytes);
  peer.reset();
  ASSERT_TRUE(departuresBecome(1));
  const auto loss = transport->LossOfDeparture(1, 0);
  ASSERT_TRUE(loss);
  const std::int64_t counted = loss->unconfirmed.batches;
  EXPECT_LE(counted, kBatches - 1) << "the batch read was confirmed";
  EXPECT_GE(counted, kBatches - 1 - queuedBatches) << "only what the kernel took can have been acknowledged";
  std::int64_t events = 0;
  for (int i = kBatches - static_cast<int>(counted) + 1; i <= kBatches; ++i) events += 1000 * i;
  EXPECT_EQ(loss->unconfirmed.events, events);
  EXPECT_EQ(loss->eventsAfterDeparture, 0);
  EXPECT_EQ(transport->EventsNotConfirmed(), events);
}

// Messages the socket takes after a receiver left are its loss too (they went to another peer),
// but were not counted when it left; a position after them leaves nothing.
TEST_F(Delivery, BatchesAfterADepartureAreCountedApart) {
  auto leaving = std::make_unique<RawPullPeer>(port);
  RawPullPeer staying(port);
  ASSERT_TRUE(testing::receiversBecome(*transport, 2));
  leaving->reset();
  ASSERT_TRUE(departuresBecome(1));
  ASSERT_TRUE(testing::receiversBecome(*transport, 1));
  // libzmq may still hand a message to the connection that left until its socket has seen it go:
  // messages that are no batch go out until one reaches the peer that stays.
  ASSERT_TRUE(eventually(
      [&] { return transport->Send(Start()) && staying.receive(std::chrono::milliseconds(100)).has_value(); }));
  const std::uint64_t before = transport->StreamPosition();
  ASSERT_TRUE(transport->Send(Batch(1000, 42)));
  ASSERT_TRUE(staying.receive());
  const auto loss = transport->LossOfDeparture(1, before);
  ASSERT_TRUE(loss);
  EXPECT_EQ(loss->unconfirmed, (Unconfirmed{1, 42}));
  EXPECT_EQ(loss->eventsAfterDeparture, 42);
  EXPECT_EQ(transport->EventsNotConfirmed(), 0) << "nothing was on its way when it left";
  EXPECT_EQ(transport->LossOfDeparture(1, transport->StreamPosition())->unconfirmed, Unconfirmed{});
}

}  // namespace
}  // namespace skarnel
