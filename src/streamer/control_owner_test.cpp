#include "streamer/control_owner.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace streamer {
namespace {

// Holds the owner in its first operation until released, so that the next ones queue.
class HeldOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::promise<void> started;
    ASSERT_TRUE(owner.post([&started, this] {
      started.set_value();
      released.get_future().wait();
    }));
    started.get_future().wait();
  }
  void TearDown() override { release(); }
  void release() {
    std::call_once(once, [this] { released.set_value(); });
  }

  static constexpr std::size_t kCapacity = 3;
  std::promise<void> released;
  std::once_flag once;
  ControlOwner owner{kCapacity};  // last: it ends before what its operations use
};

TEST_F(HeldOwner, RunsOperationsOneAtATimeInTheirOrderOnItsOwnThread) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    std::function<void()> op = [&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      EXPECT_TRUE(owner.onOwner());
    };
    ASSERT_TRUE(owner.tryPost(std::move(op)));
  }
  EXPECT_FALSE(owner.onOwner());
  release();
  std::promise<void> last;
  owner.post([&] { last.set_value(); });
  last.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[2]);
}

// A bounded post beyond the capacity is refused and leaves the operation to its caller; a post
// that must not be refused is taken all the same.
TEST_F(HeldOwner, RefusesBoundedPostsBeyondItsCapacity) {
  int ran = 0;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    std::function<void()> op = [&] { ++ran; };
    ASSERT_TRUE(owner.tryPost(std::move(op)));
  }
  bool refusedRan = false;
  std::function<void()> refused = [&] { refusedRan = true; };
  EXPECT_FALSE(owner.tryPost(std::move(refused)));
  ASSERT_TRUE(refused) << "a refused operation stays with its caller";
  EXPECT_TRUE(owner.post([&] { ++ran; }));
  release();
  owner.close();
  EXPECT_EQ(ran, static_cast<int>(kCapacity) + 1);
  EXPECT_FALSE(refusedRan);
}

// Closing runs what is queued, then refuses every post.
TEST_F(HeldOwner, CloseRunsWhatIsQueuedThenRefuses) {
  int ran = 0;
  ASSERT_TRUE(owner.post([&] { ++ran; }));
  std::thread closer([&] { owner.close(); });
  release();
  closer.join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(owner.post([&] { ++ran; }));
  std::function<void()> op = [&] { ++ran; };
  EXPECT_FALSE(owner.tryPost(std::move(op)));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace streamer
