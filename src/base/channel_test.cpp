/*
 * Checks the channel's promises across threads: a full channel holds its sender back, closing lets
 * the receiver drain what is left, and a stop request ends either wait.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Channel, SendWaitsForRoomSoNothingIsDropped) {
  Channel<int> ch(3);
  // 100 values through 3 places make the producer depend on the receiver. Its Close ends the
  // receive loop, which would otherwise wait forever.
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  std::vector<int> got;
  while (auto v = ch.Receive()) got.push_back(*v);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ch.Close();
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, StopRequestWakesWaitingThreads) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(0));
  Channel<int> empty(1);
  // Both start with values the checks reject, so each thread must have stored its own result.
  std::optional<int> received = 5;
  bool sent = true;
  std::jthread receiver([&](std::stop_token stop) { received = empty.Receive(stop); });
  std::jthread sender([&](std::stop_token stop) { sent = full.Send(1, stop); });
  receiver.request_stop();
  sender.request_stop();
  receiver.join();
  sender.join();
  EXPECT_EQ(received, std::nullopt);
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace base
