// Sends against a receiver that stops reading: they wait, give up when their limit says so or
// when the receiver goes, and a frame of any size is judged by its true size.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>

#include "skarnel/skarnel.h"
#include "skarnel/test_support.h"

namespace skarnel {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;

class Bytes : public Message {
 public:
  Bytes(std::string meta, Frame data) : meta_(std::move(meta)), data_(std::move(data)) {}
  base::Result<Frame> SerializeData() const override { return data_; }
  base::Result<Frame> SerializeMeta() const override { return meta_; }

 private:
  Frame meta_, data_;
};

class StalledReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = *Skarnel::New(port, "PUSH");
    ASSERT_TRUE(transport->Bind());
    receiver = std::make_unique<Receiver>(port, Receiver::Options{.receiveHighWaterMark = 1, .receiveBuffer = 4096});
    ASSERT_TRUE(testing::receiversBecome(*transport, 1));
  }
  // Sends until a send waits (the queues are full); gives how many went.
  int fill() {
    int sent = 0;
    const Frame data(std::string(64 * 1024, 'd'));
    while (transport->Send(Bytes("m", data), SendLimit{{}, std::chrono::steady_clock::now() + 200ms})) ++sent;
    return sent;
  }

  std::int64_t port = testing::freePort();
  std::unique_ptr<Skarnel> transport;
  std::unique_ptr<Receiver> receiver;
};

TEST_F(StalledReceiver, SendGivesUpAtItsLimit) {
  ASSERT_GT(fill(), 0);
  struct Case {
    const char* name;
    bool stop;
    std::string error;
  };
  const Case cases[] = {
      {"deadline", false, "send abandoned: the receiver did not take the message in time"},
      {"stop request", true, "send abandoned: stop requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    SendLimit limit;
    if (c.stop) {
      limit.stop = stop.get_token();
    } else {
      limit.deadline = std::chrono::steady_clock::now() + 100ms;
    }
    auto sending =
        std::async(std::launch::async, [&] { return transport->Send(Bytes("late", Frame(std::string("x"))), limit); });
    if (c.stop) {
      EXPECT_EQ(sending.wait_for(100ms), std::future_status::timeout) << "waits while nothing stops it";
      stop.request_stop();
    }
    ASSERT_EQ(sending.wait_for(testing::kGuard), std::future_status::ready);
    auto sent = sending.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), c.error);
  }
  // What was given up on was not sent: after the messages that filled the queues comes the next
  // one sent, never a "late" one.
  auto next = std::async(std::launch::async, [&] { return transport->Send(Bytes("next", Frame(std::string("n")))); });
  for (;;) {
    auto frames = receiver->receive();
    ASSERT_FALSE(frames.empty()) << "the next message never came";
    ASSERT_NE(frames[0], "late");
    if (frames[0] == "next") break;
  }
  EXPECT_TRUE(next.get());
}

// A send that already waits for a full queue when the receiver leaves gives up instead of
// waiting for a receiver that may never come.
TEST_F(StalledReceiver, WaitingSendGivesUpWhenTheReceiverLeaves) {
  ASSERT_GT(fill(), 0);
  std::atomic<bool> waiting = false;
  auto sending = std::async(std::launch::async, [&] {
    waiting = true;
    return transport->Send(Bytes("late", Frame(std::string(64 * 1024, 'l'))));
  });
  ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }));
  EXPECT_EQ(sending.wait_for(200ms), std::future_status::timeout) << "it waits while the receiver is there";
  receiver.reset();
  ASSERT_EQ(sending.wait_for(testing::kGuard), std::future_status::ready);
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "no receiver connected");
}

// libzmq counts a frame's bytes in an int; a frame beyond 2 GiB is still sent whole and reported
// as such.
TEST(LargeFrames, FrameBeyondTwoGibibytesIsJudgedByItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "4 GiB of frames are beyond what a sanitizer build can shadow in reasonable time";
#endif
  constexpr std::size_t kSize = std::size_t{std::numeric_limits<int>::max()} + 4097;  // 2,147,487,744 bytes
  const auto port = testing::freePort();
  auto transport = *Skarnel::New(port, "PUSH");
  ASSERT_TRUE(transport->Bind());
  // Two gibibytes through loopback take a while on a busy machine.
  Receiver receiver(port, Receiver::Options{.receiveTimeout = std::chrono::minutes(3)});
  ASSERT_TRUE(testing::receiversBecome(*transport, 1));
  std::string bytes;
  bytes.resize_and_overwrite(kSize, [](char* p, std::size_t n) {
    p[0] = 'a';
    p[n - 1] = 'z';
    return n;
  });
  const Frame data(std::move(bytes));
  auto sending = std::async(std::launch::async, [&] { return transport->Send(Bytes("big", data)); });
  auto sizes = receiver.receiveSizes();
  auto sent = sending.get();
  EXPECT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, kSize}));
}

}  // namespace
}  // namespace skarnel
