/*
 * Checks the order of jobs, the three ways to post, draining, closing and fault reports. The
 * fixture keeps the executor's thread inside a first job, so tests can fill the queue to an exact
 * length and then let it run. Tests that need no such hold make an executor of their own.
 */
#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Holds the executor in its first job until released, so that the next ones queue.
class HeldExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::promise<void> started;
    ASSERT_TRUE(executor.postAlways([&started, this] {
      started.set_value();
      released.get_future().wait();
    }));
    // Once the job has started it has left the queue, so all kCapacity places are free for the
    // test.
    started.get_future().wait();
  }
  // Also covers a test that ended early: with the first job still held, the executor's destructor
  // would wait for its thread forever.
  void TearDown() override { release(); }
  void release() {
    // A promise can be set only once and throws the second time, yet both a test and TearDown
    // release.
    std::call_once(once, [this] { released.set_value(); });
  }

  static constexpr std::size_t kCapacity = 3;
  std::promise<void> released;
  std::once_flag once;
  Executor executor{{.capacity = kCapacity}};  // last: it ends before what its jobs use
};

TEST_F(HeldExecutor, RunsJobsOneAtATimeInTheirOrderOnItsOwnThread) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    Executor::Job job = [&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      EXPECT_TRUE(executor.onExecutor());
    };
    // Three jobs just fill the queue while the thread is held, so none is refused.
    ASSERT_TRUE(executor.tryPost(std::move(job)));
  }
  EXPECT_FALSE(executor.onExecutor());
  release();
  executor.drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[2]);
}

// The three policies for a full queue: tryPost refuses and leaves the job to its caller,
// postAlways takes it all the same, post waits for room.
TEST_F(HeldExecutor, AFullQueueRefusesTakesOrWaitsAsThePostSays) {
  std::atomic<int> ran = 0;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    Executor::Job job = [&] { ++ran; };
    ASSERT_TRUE(executor.tryPost(std::move(job)));
  }
  bool refusedRan = false;
  Executor::Job refused = [&] { refusedRan = true; };
  EXPECT_FALSE(executor.tryPost(std::move(refused)));
  // The move is only a cast to a reference; tryPost takes the job over after its capacity check,
  // so here it still holds its function.
  ASSERT_TRUE(refused) << "a refused job stays with its caller";
  EXPECT_TRUE(executor.postAlways([&] { ++ran; }));
  // Posted from another thread, because the call blocks until release makes room.
  auto waiting = std::async(std::launch::async, [&] { return executor.post([&] { ++ran; }); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "a full queue took a waiting post";
  release();
  // Waiting for the post's answer before closing matters: a close that came first would refuse it.
  EXPECT_TRUE(waiting.get());
  executor.close();
  // The three that filled the queue, the one from postAlways and the one that waited: 5 in all.
  EXPECT_EQ(ran.load(), static_cast<int>(kCapacity) + 2);
  EXPECT_FALSE(refusedRan);
}

// Closing runs what is queued, then refuses every post, also one that waited for room.
TEST_F(HeldExecutor, CloseRunsWhatIsQueuedThenRefuses) {
  std::atomic<int> ran = 0;
  for (std::size_t i = 0; i < kCapacity; ++i) ASSERT_TRUE(executor.postAlways([&] { ++ran; }));
  // close returns only after the thread has ended, and the thread is held until release, so
  // calling it here directly would hang. Whichever of the two comes first, the queued jobs run.
  std::thread closer([&] { executor.close(); });
  release();
  closer.join();
  EXPECT_EQ(ran.load(), static_cast<int>(kCapacity));
  EXPECT_FALSE(executor.postAlways([&] { ++ran; }));
  EXPECT_FALSE(executor.post([&] { ++ran; }));
  Executor::Job job = [&] { ++ran; };
  EXPECT_FALSE(executor.tryPost(std::move(job)));
  EXPECT_EQ(ran.load(), static_cast<int>(kCapacity));
}

TEST(Executor, DrainShowsTheWorkOfEveryJobPostedBefore) {
  std::vector<int> done;  // the executor's until drain() returns
  Executor executor({.capacity = 3});
  // 100 jobs through a queue of 3 make post wait for room whenever the executor falls behind.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(executor.post([&done, i] { done.push_back(i); }));
  executor.drain();
  ASSERT_EQ(done.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(done[static_cast<std::size_t>(i)], i);
}

TEST(Executor, QueuedJobsRunBeforeItGoes) {
  std::atomic<int> ran = 0;
  {
    // The inner scope calls the destructor, which closes. The sleeps make it likely that jobs are
    // still queued by then, and all 8 must have run when it returns.
    Executor executor({.capacity = 8});
    for (int i = 0; i < 8; ++i) {
      executor.post([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 8);
}

TEST(Executor, AJobThatThrowsIsReportedAndTheNextOneRuns) {
  std::vector<std::string> faults;  // the executor's until drain() returns
  bool nextRan = false;
  // The handler runs on the executor's thread before the job counts as finished, so after drain
  // the list can be read without a lock.
  Executor executor({.capacity = 2, .onFault = [&](const std::exception& e) { faults.emplace_back(e.what()); }});
  executor.post([] { throw std::runtime_error("broken"); });
  executor.post([&] { nextRan = true; });
  executor.drain();
  EXPECT_EQ(faults, std::vector<std::string>{"broken"});
  EXPECT_TRUE(nextRan);
}

}  // namespace
}  // namespace base
