// The test sender that feeds morv-receive: its messages arrive frame by frame as sent, it binds
// where it is told or where the system picks, and its linger decides whether closing delivers
// what it still holds.

#include "support/zmq_sender.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "skarnel/test_support.h"
#include "testkit/eventually.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using skarnel::testing::Receiver;

TEST(ZmqSender, MessagesArriveFrameByFrameAsSent) {
  const Frames messages[] = {
      {"one frame"},
      {R"({"type":"series-end"})", ""},
      {"meta", std::string("da\0ta", 5), "surplus"},
      {"", ""},
  };
  for (const bool freePort : {true, false}) {
    SCOPED_TRACE(freePort ? "a free port" : "a given port");
    ZmqSender sender({.port = freePort ? 0 : static_cast<int>(skarnel::testing::freePort())});
    ASSERT_TRUE(sender.bound()) << sender.bindError();
    ASSERT_GT(sender.port(), 0);
    Receiver receiver(sender.port());
    for (const auto& m : messages) ASSERT_TRUE(sender.send(m));
    for (const auto& m : messages) EXPECT_EQ(receiver.receive(), m);
  }
}

TEST(ZmqSender, APortTakenIsABindErrorThatNamesTheAddress) {
  ZmqSender first;
  ASSERT_TRUE(first.bound()) << first.bindError();
  ZmqSender second({.port = first.port()});
  EXPECT_FALSE(second.bound());
  EXPECT_EQ(second.port(), 0);
  EXPECT_NE(second.bindError().find("cannot bind tcp://127.0.0.1:" + std::to_string(first.port()) + ": "),
            std::string::npos)
      << second.bindError();
}

// The hook sees the socket before it is bound, so that options that only a bind takes up
// (security mechanisms, heartbeats) apply.
TEST(ZmqSender, TheSetUpHookRunsOnceBeforeTheBind) {
  int calls = 0;
  std::string endpointSeen = "not called";
  ZmqSender sender({.setUp = [&](void* socket) {
    ++calls;
    char endpoint[256] = {};
    std::size_t size = sizeof endpoint;
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
    endpointSeen = endpoint;
  }});
  ASSERT_TRUE(sender.bound()) << sender.bindError();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(endpointSeen, "") << "bound before the hook ran";
}

// Far more than the socket buffers of both ends hold while the receiver takes nothing: most of it
// is still in the sender when it closes.
constexpr int kMessages = 64;
const std::string kMegabyte(1 << 20, 'x');

// A receiver that takes at most one message ahead of the test.
Receiver slowReceiver(int port, std::chrono::milliseconds timeout) {
  return Receiver(port, {.receiveHighWaterMark = 1, .receiveBuffer = 64 * 1024, .receiveTimeout = timeout});
}

int receiveAll(Receiver& receiver) {
  int count = 0;
  while (!receiver.receive().empty()) ++count;
  return count;
}

TEST(ZmqSender, WithALingerClosingDeliversWhatItHolds) {
  auto sender = std::make_unique<ZmqSender>(ZmqSender::Options{.linger = 10s});
  ASSERT_TRUE(sender->bound()) << sender->bindError();
  auto receiver = slowReceiver(sender->port(), 2s);
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(sender->send({"meta", kMegabyte}));
  std::jthread closing([&] { sender.reset(); });  // waits until the receiver has taken it all
  EXPECT_EQ(receiveAll(receiver), kMessages);
}

TEST(ZmqSender, WithoutALingerClosingDropsWhatItHolds) {
  auto sender = std::make_unique<ZmqSender>();
  ASSERT_TRUE(sender->bound()) << sender->bindError();
  auto receiver = slowReceiver(sender->port(), 2s);
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(sender->send({"meta", kMegabyte}));
  ASSERT_FALSE(receiver.receive().empty()) << "connected";
  std::atomic<bool> closed = false;
  std::jthread closing([&] {
    sender.reset();
    closed = true;
  });
  const bool closedAlone = testkit::eventually([&] { return closed.load(); }, 5s);
  const int received = 1 + receiveAll(receiver);  // which also frees a close that waits
  EXPECT_TRUE(closedAlone) << "closing waited for the receiver to take what the sender held";
  EXPECT_LT(received, kMessages);
}

}  // namespace
}  // namespace e2e
