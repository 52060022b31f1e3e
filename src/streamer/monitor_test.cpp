/*
 * Tests the receiver counter, first against a fake source whose deltas the test chooses, then
 * against a real transport with receivers that come and go. Counting runs on its own thread, so
 * the tests poll with eventually instead of reading the count once. They also cover a second
 * start, which is refused while a thread runs and accepted after the channel closes, and
 * destruction while the thread waits.
 */
#include "streamer/monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "skarnel/skarnel.h"
#include "skarnel/test_support.h"

namespace streamer {
namespace {

using skarnel::testing::eventually;

// A source whose channel the test feeds, and can close and replace.
class FakeSource : public connectionDeltaSource {
 public:
  std::shared_ptr<DeltaChannel> ConnectionMonitor() override {
    std::lock_guard guard(mutex_);
    return channel_;
  }
  // The mutex is held only while the channel pointer is copied, not during the send itself.
  void send(std::int64_t delta) { ConnectionMonitor()->Send(delta); }
  void closeAndReplace() {
    std::lock_guard guard(mutex_);
    // Closing and replacing under one lock means that whoever asks for the channel afterwards gets
    // the new, open one.
    channel_->Close();
    channel_ = std::make_shared<DeltaChannel>(3);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<DeltaChannel> channel_ = std::make_shared<DeltaChannel>(3);
};

TEST(Monitor, AddsUpTheDeltas) {
  struct Case {
    std::vector<std::int64_t> deltas;
    std::int64_t clients;
  };
  // The sums are 1, -1 and 5; the middle case shows that the count may go below 0.
  for (const auto& c : {Case{{+1, +1, -1}, 1}, Case{{-1}, -1}, Case{{+1, -1, +1, -1, +1, +1, +1, +1, +1}, 5}}) {
    // Declared before the counter, so it is destroyed after it, as the monitor keeps a reference
    // to its source.
    FakeSource source;
    auto counter = NewMonitor(source);
    EXPECT_EQ(counter->Clients(), 0);
    ASSERT_TRUE(counter->Monitor());
    for (auto d : c.deltas) source.send(d);
    EXPECT_TRUE(eventually([&] { return counter->Clients() == c.clients; })) << counter->Clients();
  }
}

TEST(Monitor, OneCountingThreadAtATimeAndTheCountGoesOnAfterARestart) {
  FakeSource source;
  auto counter = NewMonitor(source);
  ASSERT_TRUE(counter->Monitor());
  auto again = counter->Monitor();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "monitoring already started");

  source.send(+1);
  source.send(+1);
  source.closeAndReplace();  // the deltas before the close are still counted
  // Retried because starting fails until the old thread has seen the close and ended.
  ASSERT_TRUE(eventually([&] { return counter->Monitor().has_value(); }));
  EXPECT_EQ(counter->Clients(), 2);
  // Goes through the replacement channel and takes the kept count from 2 to 1.
  source.send(-1);
  EXPECT_TRUE(eventually([&] { return counter->Clients() == 1; }));
  EXPECT_FALSE(counter->Monitor());
}

TEST(Monitor, DestroyedWhileCounting) {
  FakeSource source;
  auto counter = NewMonitor(source);
  ASSERT_TRUE(counter->Monitor());
  source.send(+1);
  counter.reset();  // joins the counting thread, which waits for the next delta
}

class TransportSource : public connectionDeltaSource {
 public:
  explicit TransportSource(skarnel::Skarnel& transport) : transport_(transport) {}
  std::shared_ptr<DeltaChannel> ConnectionMonitor() override { return transport_.ConnectionMonitor(); }

 private:
  skarnel::Skarnel& transport_;
};

TEST(Monitor, CountsTheReceiversOfARealTransport) {
  const auto port = skarnel::testing::freePort();
  auto transport = *skarnel::Skarnel::New(port, "PUSH");
  ASSERT_TRUE(transport->Bind());
  TransportSource source(*transport);
  auto counter = NewMonitor(source);
  ASSERT_TRUE(counter->Monitor());

  {
    std::vector<std::unique_ptr<skarnel::testing::Receiver>> receivers;
    for (int i = 0; i < 4; ++i) receivers.push_back(std::make_unique<skarnel::testing::Receiver>(port));
    // Waiting for 4 comes first because the count starts at 0, so the later check for 0 would
    // otherwise prove nothing. The receivers are destroyed at the end of this block.
    EXPECT_TRUE(eventually([&] { return counter->Clients() == 4; })) << counter->Clients();
  }
  EXPECT_TRUE(eventually([&] { return counter->Clients() == 0; })) << counter->Clients();

  // Closing the transport closes its channel: the counting thread ends and can start again.
  transport->Close();
  EXPECT_TRUE(eventually([&] { return counter->Monitor().has_value(); }));
}

}  // namespace
}  // namespace streamer
