#include "streamer/batch_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "streamer/batch.h"
#include "streamer/batch_pages.h"
#include "streamer/message_data.h"
#include "testkit/eventually.h"

namespace streamer {
namespace {

using pages::kChunk;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// An event of every field, about 190 bytes of JSON; `i` makes each one different.
types::Event eventNumber(std::size_t i) {
  types::Event e;
  e.present = 0xff;
  for (std::size_t f = 0; f < types::kEventFieldCount; ++f) e.values[f] = 1'000'000'007ull * (i + f) % 9'000'000'000ull;
  e.MillisecondCounter = static_cast<std::int64_t>(i);
  return e;
}

std::size_t eventBytes(const types::Event& e) {
  std::string json;
  types::appendEventJson(json, e);
  return json.size() + 1;
}

// Adds events until the batch holds about `bytes`; gives them, for comparison.
std::vector<types::Event> fill(Batch& batch, std::size_t bytes, std::size_t first = 0) {
  std::vector<types::Event> added;
  for (std::size_t size = 0, i = first; size < bytes; ++i) {
    added.push_back(eventNumber(i));
    size += eventBytes(added.back());
    EXPECT_TRUE(batch.Add(added.back()));
  }
  return added;
}

// Where a frame's bytes are, to look at the memory after the frame has gone.
struct Span {
  explicit Span(const skarnel::Message& m) : at(m.SerializeData()->data()), length(m.SerializeData()->size()) {}
  const char* at;
  std::size_t length;
};

// What the system holds of that memory now; only whole pages inside it count.
std::size_t resident(Span span) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(span.at) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(span.at) + span.length) & ~(page - 1);
  return end > begin ? pages::resident(reinterpret_cast<const char*>(begin), end - begin) : 0;
}

std::string data(const skarnel::Message& m) { return std::string(m.SerializeData()->view()); }

TEST(BatchMemory, PagesOfASentBatchGoToTheBatchBeingFilled) {
  auto pool = std::make_shared<BufferPool>(kUnlimited, 256 * kMiB);
  Batch batch(pool);
  fill(batch, 40 * kMiB);
  auto first = std::make_unique<MessageData>(batch.Take(1));
  const Span firstMemory(*first);
  const BatchMemory sentFirst = pool->Memory();

  // The next batch writes 10 MiB before the first comes back, and 30 MiB after.
  auto events = fill(batch, 10 * kMiB);
  first.reset();
  const auto more = fill(batch, 30 * kMiB, events.size());
  events.insert(events.end(), more.begin(), more.end());
  const BatchMemory m = pool->Memory();
  EXPECT_LE(m.freshBytes - sentFirst.freshBytes, 10 * kMiB + 2 * kChunk) << "fresh pages where moved ones were free";
  EXPECT_GE(m.movedBytes, 28 * kMiB);
  EXPECT_FALSE(m.movesRefused);
  EXPECT_LE(m.peakBytes, 50 * kMiB + 4 * kChunk) << "more than the batch on its way and the part written meanwhile";

  // The system agrees: the first buffer's pages are with the second, which holds its batch intact.
  const auto second = batch.Take(2);
  EXPECT_LE(resident(firstMemory), 10 * kMiB + 2 * kChunk);
  EXPECT_GE(resident(Span(second)), 39 * kMiB);
  EXPECT_EQ(data(second), data(MessageData(2, events)));
}

TEST(BatchMemory, PagesBeyondWhatTheNextBatchNeedsAreGivenBack) {
  auto pool = std::make_shared<BufferPool>(kUnlimited, 256 * kMiB);
  Batch batch(pool);
  fill(batch, 60 * kMiB);
  auto large = std::make_unique<MessageData>(batch.Take(1));
  const Span largeMemory(*large);

  // The rate drops to a fifteenth; the large batch comes back while the small one fills.
  fill(batch, 4 * kMiB);
  large.reset();
  const auto small = batch.Take(2);
  const BatchMemory m = pool->Memory();
  EXPECT_GE(m.givenBackBytes, 44 * kMiB);
  EXPECT_LE(m.idleBytes + m.fillingBytes, 12 * kMiB + 2 * kChunk);
  EXPECT_LE(resident(largeMemory), 12 * kMiB + 2 * kChunk);

  // The pages kept serve the next batch; it asks for no fresh ones.
  const auto events = fill(batch, 4 * kMiB);
  EXPECT_EQ(pool->Memory().freshBytes, m.freshBytes);
  EXPECT_EQ(data(batch.Take(3)), data(MessageData(3, events)));
}

TEST(BatchMemory, ABatchCutShortDoesNotMakeThePoolGiveBackWhatTheNextNeeds) {
  auto pool = std::make_shared<BufferPool>(kUnlimited, 256 * kMiB);
  Batch batch(pool);
  fill(batch, 30 * kMiB);
  batch.Take(1);
  fill(batch, 30 * kMiB);
  auto second = std::make_unique<MessageData>(batch.Take(2));
  // A wait for the receiver used up most of the next period: a small batch, and then the large
  // one comes back.
  fill(batch, kMiB / 8);
  auto third = std::make_unique<MessageData>(batch.Take(3));
  second.reset();
  third.reset();
  const BatchMemory m = pool->Memory();
  const auto events = fill(batch, 30 * kMiB);
  EXPECT_LE(pool->Memory().freshBytes - m.freshBytes, 2 * kChunk);
  EXPECT_EQ(data(batch.Take(4)), data(MessageData(4, events)));
}

TEST(BatchMemory, ReleaseGivesBackEverythingAlsoWhatComesBackLater) {
  auto pool = std::make_shared<BufferPool>(kUnlimited, 256 * kMiB);
  Batch batch(pool);
  fill(batch, 20 * kMiB);
  auto onItsWay = std::make_unique<MessageData>(batch.Take(1));
  const Span memory(*onItsWay);
  const auto partial = fill(batch, 5 * kMiB);

  // The series is over while a batch is still on its way; the pool shrinks at once.
  EXPECT_EQ(batch.Release(), static_cast<std::int64_t>(partial.size()));
  BatchMemory m = pool->Memory();
  EXPECT_EQ(m.fillingBytes, 0u);
  EXPECT_EQ(m.idleBytes, 0u);
  EXPECT_GE(m.inFlightBytes, 20 * kMiB);

  // The transport lets go of the batch afterwards: its pages go back as well.
  onItsWay.reset();
  m = pool->Memory();
  EXPECT_EQ(m.inFlightBytes, 0u);
  EXPECT_EQ(m.idleBytes, 0u);
  EXPECT_EQ(resident(memory), 0u);

  // The next series begins as the first did.
  const auto events = fill(batch, 3 * kMiB);
  EXPECT_EQ(data(batch.Take(1)), data(MessageData(1, events)));
}

// However a series ends, once its last batches are back the pool holds no pages, and the next series again passes the
// pages of a sent batch on to the batch being filled.
TEST(BatchMemory, AfterASeriesAndItsLastBatchesThePoolHoldsNothing) {
  struct Case {
    const char* name;
    std::size_t limit;
    int onTheirWay;    // batches sent and not yet back when the series ends
    int backBefore;    // of those, how many come back before the batch is released
    bool holdsBuffer;  // whether the batch still has a buffer of its own at the end
  };
  const Case cases[] = {
      // Every buffer was out when the last batch went, so the batch holds none at the end.
      {"every buffer out", 2, 2, 0, false},
      {"every buffer out, one back before the end", 2, 2, 1, false},
      {"every buffer out, the one back taken for a batch", 2, 2, 1, true},
      {"a buffer of its own, two batches on their way", kUnlimited, 2, 0, true},
      {"all back before the end", kUnlimited, 2, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<BufferPool>(c.limit, 256 * kMiB);
    Batch batch(pool);
    std::vector<std::unique_ptr<MessageData>> sent;
    std::vector<Span> memory;
    for (int i = 1; i <= c.onTheirWay; ++i) {
      fill(batch, 20 * kMiB);
      sent.push_back(std::make_unique<MessageData>(batch.Take(i)));
      memory.emplace_back(*sent.back());
    }
    for (int i = 0; i < c.backBefore; ++i) sent[static_cast<std::size_t>(i)].reset();
    if (c.holdsBuffer) {
      ASSERT_TRUE(batch.Prepare());
    }
    EXPECT_EQ(batch.HasBuffer(), c.holdsBuffer);
    batch.Release();
    sent.clear();

    const BatchMemory m = pool->Memory();
    EXPECT_EQ(m.fillingBytes, 0u);
    EXPECT_EQ(m.inFlightBytes, 0u);
    EXPECT_EQ(m.idleBytes, 0u) << "pages kept for a batch while no series runs";
    for (const Span& span : memory) EXPECT_EQ(resident(span), 0u);

    // The next series: a sent batch's pages serve the batch being filled once it comes back.
    fill(batch, 20 * kMiB);
    auto first = std::make_unique<MessageData>(batch.Take(1));
    auto events = fill(batch, 2 * kMiB);
    first.reset();
    const std::size_t movedBefore = pool->Memory().movedBytes;
    const auto more = fill(batch, 10 * kMiB, events.size());
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_GE(pool->Memory().movedBytes - movedBefore, 8 * kMiB);
    EXPECT_EQ(data(batch.Take(2)), data(MessageData(2, events)));
  }
}

TEST(BatchMemory, ABatchOutgrowingItsBufferMovesToALargerOne) {
  auto pool = std::make_shared<BufferPool>(kUnlimited, 8 * kMiB);
  Batch batch(pool);
  const auto events = fill(batch, 30 * kMiB);
  const auto taken = batch.Take(1);
  EXPECT_EQ(data(taken), data(MessageData(1, events)));
  // The outgrown buffers' pages went back. The peak comes while the batch moves: its old buffer
  // and the larger one's pages are held together, at most about two batches.
  const BatchMemory m = pool->Memory();
  EXPECT_GE(m.givenBackBytes, 8 * kMiB);
  EXPECT_LE(m.peakBytes, 2 * 30 * kMiB + 4 * kChunk);
}

// Frames come back on the transport's thread, at any moment, while the next batches fill.
TEST(BatchMemory, FramesComingBackOnAnotherThreadLeaveEveryBatchIntact) {
  auto pool = std::make_shared<BufferPool>(3, 16 * kMiB);
  Batch batch(pool);
  std::mutex mutex;
  std::condition_variable_any queued;
  std::deque<MessageData> onTheirWay;
  std::jthread transport([&](std::stop_token stop) {
    std::mt19937 random(7);
    for (;;) {
      std::unique_lock lock(mutex);
      if (!queued.wait(lock, stop, [&] { return !onTheirWay.empty(); })) return;
      auto message = std::move(onTheirWay.front());
      onTheirWay.pop_front();
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
  });

  std::mt19937 random(11);
  std::size_t next = 0;
  for (std::int64_t number = 1; number <= 24; ++number) {
    const auto events = fill(batch, (random() % 6 + 1) * kMiB, next);
    next += events.size();
    auto message = batch.Take(number);
    ASSERT_EQ(data(message), data(MessageData(number, events))) << "batch " << number;
    std::lock_guard lock(mutex);
    onTheirWay.push_back(std::move(message));
    queued.notify_one();
  }
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(mutex);
    return onTheirWay.empty();
  })) << "the transport took every frame";
  transport.request_stop();
  transport.join();
  const BatchMemory m = pool->Memory();
  EXPECT_EQ(m.inFlightBytes, 0u);
  EXPECT_GT(m.movedBytes, 0u);
  EXPECT_LE(m.idleBytes + m.fillingBytes, 3 * 6 * kMiB + 6 * kChunk);
}

bool allZero(const char* at, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (at[i] != 0) return false;
  }
  return true;
}

// Chunk `i` of a region.
char* chunk(const pages::Region& region, std::size_t i) { return region.data() + i * kChunk; }

TEST(BatchPages, AMoveHandsOverTheContentsAndLeavesZeros) {
  const auto memory = pages::Region::Map(4 * kChunk);
  for (std::size_t i = 0; i < 2 * kChunk; ++i) chunk(memory, 0)[i] = static_cast<char>(i % 251 + 1);
  const pages::Moved moved = pages::move(chunk(memory, 0), chunk(memory, 2), 2 * kChunk);
  EXPECT_EQ(moved.bytes, 2 * kChunk);
  for (std::size_t i = 0; i < 2 * kChunk; ++i) ASSERT_EQ(chunk(memory, 2)[i], static_cast<char>(i % 251 + 1)) << i;
  EXPECT_EQ(pages::resident(chunk(memory, 0), 2 * kChunk), 0u);
  EXPECT_TRUE(allZero(chunk(memory, 0), 2 * kChunk));
  // Still the buffer's own memory: written again, it holds pages again.
  std::memset(chunk(memory, 0), 1, kChunk);
  EXPECT_EQ(pages::resident(chunk(memory, 0), kChunk), kChunk);

  pages::drop(chunk(memory, 2), kChunk);
  EXPECT_EQ(pages::resident(chunk(memory, 2), 2 * kChunk), kChunk);
  EXPECT_TRUE(allZero(chunk(memory, 2), kChunk));
}

TEST(BatchPages, ARefusedMoveLeavesTheDestinationUsable) {
  const auto memory = pages::Region::Map(3 * kChunk);
  // Nothing to move from: the source is not mapped.
  ASSERT_EQ(::munmap(chunk(memory, 0), kChunk), 0);
  std::memset(chunk(memory, 1), 7, kChunk);
  const pages::Moved moved = pages::move(chunk(memory, 0), chunk(memory, 2), kChunk);
  EXPECT_EQ(moved.bytes, 0u);
  EXPECT_TRUE(moved.repaired);
  std::memset(chunk(memory, 2), 9, kChunk);
  EXPECT_EQ(chunk(memory, 2)[kChunk - 1], 9);
  EXPECT_EQ(chunk(memory, 1)[0], 7);
}

// Whether any page of [at, at + bytes) is still mapped.
bool mapped(const char* at, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> present(bytes / page);
  for (std::size_t offset = 0; offset < bytes; offset += page) {
    if (::mincore(const_cast<char*>(at + offset), page, present.data()) == 0) return true;
  }
  return false;
}

TEST(BatchPages, ARegionIsAlignedAddressSpaceWithPagesOnlyWhereWrittenAndGoesWithItsOwner) {
  auto region = pages::Region::Map(3 * kChunk + 1);
  ASSERT_TRUE(region);
  EXPECT_EQ(region.size(), 4 * kChunk);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region.data()) % kChunk, 0u);
  EXPECT_EQ(pages::resident(region.data(), region.size()), 0u);
  std::memset(region.data() + kChunk, 3, 10);
  EXPECT_GT(pages::resident(region.data() + kChunk, kChunk), 0u);
  EXPECT_EQ(pages::resident(region.data() + 2 * kChunk, 2 * kChunk), 0u);

  const char* const at = region.data();
  auto moved = std::move(region);
  EXPECT_FALSE(region);
  EXPECT_EQ(moved.data(), at);
  moved = pages::Region();
  EXPECT_FALSE(mapped(at, 4 * kChunk)) << "address space and pages go back with the region";

  EXPECT_FALSE(pages::Region::Map(0));
  EXPECT_FALSE(pages::Region::Map(std::numeric_limits<std::size_t>::max()));
}

}  // namespace
}  // namespace streamer
