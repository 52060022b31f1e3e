/*
 * Exercises the writer's job order, its queue bound and the work left at destruction, then the
 * slice pool's limit. What the jobs touch is declared before the writer, whose destructor joins
 * while it still exists.
 */
#include "morv-receive/writer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <vector>

namespace receive {
namespace {

using namespace std::chrono_literals;

TEST(WriterThread, RunsJobsInOrderAndDrainShowsTheirWork) {
  std::vector<int> done;  // the writer's until drain() returns
  WriterThread writer(3);
  for (int i = 0; i < 100; ++i) writer.post([&done, i] { done.push_back(i); });
  // Without this wait the reads below would race with the writer's push_back calls.
  writer.drain();
  ASSERT_EQ(done.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(done[static_cast<std::size_t>(i)], i);
}

TEST(WriterThread, PostWaitsWhileTheQueueIsFull) {
  std::latch open(1);
  std::atomic<int> ran = 0;
  WriterThread writer(2);
  writer.post([&] {
    open.wait();
    ++ran;
  });
  // The first job runs (and blocks); two more fill the queue.
  writer.post([&] { ++ran; });
  // The bound leaves out the running job: this post returns only once the first job is taken, so 1
  // runs and 2 are queued.
  writer.post([&] { ++ran; });
  auto third = std::async(std::launch::async, [&] { writer.post([&] { ++ran; }); });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout) << "a full queue took another job";
  open.count_down();
  third.get();
  writer.drain();
  EXPECT_EQ(ran.load(), 4);
}

TEST(WriterThread, QueuedJobsRunBeforeItGoes) {
  std::atomic<int> ran = 0;
  {
    WriterThread writer(8);
    for (int i = 0; i < 8; ++i)
      writer.post([&] {
        // Slow jobs make it likely that some are still queued when the destructor requests the
        // stop, which run() heeds only on an empty queue.
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
  }
  EXPECT_EQ(ran.load(), 8);
}

TEST(SlicePool, HandsOutAFixedNumberOfBuffers) {
  SlicePool pool(2, 16);
  types::Columns a = pool.take();
  types::Columns b = pool.take();
  EXPECT_EQ(a.capacity(), 16u);
  a.size = 5;
  auto third = std::async(std::launch::async, [&] { return pool.take(); });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout) << "a third buffer was made";
  pool.give(std::move(a));
  types::Columns c = third.get();
  EXPECT_EQ(c.capacity(), 16u);
  EXPECT_EQ(c.size, 0u);  // handed out empty
}

}  // namespace
}  // namespace receive
