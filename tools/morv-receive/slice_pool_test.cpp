/*
 * Checks that a pool with all its buffers out blocks take() until one is given back, then hands
 * that one out emptied.
 */
#include "morv-receive/slice_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace receive {
namespace {

using namespace std::chrono_literals;

TEST(SlicePool, HandsOutAFixedNumberOfBuffers) {
  SlicePool pool(2, 16);
  types::Columns a = pool.take();
  types::Columns b = pool.take();
  EXPECT_EQ(a.capacity(), 16u);
  // A nonzero size, so the zero checked below shows that take() reset it.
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
