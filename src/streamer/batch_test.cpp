#include "streamer/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "streamer/message_data.h"

namespace streamer {
namespace {

std::vector<types::Event> randomEvents(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<types::Event> events(n);
  for (auto& e : events) {
    // Any mix of fields, values of every length, also counters that are negative.
    e.present = static_cast<std::uint8_t>(random());
    for (auto& v : e.values) v = random() >> (random() % 64);
    for (std::size_t i = 0; i < types::kEventFieldCount; ++i) {
      if (!e.get(static_cast<types::EventField>(i))) e.values[i] = 0;
    }
    e.MillisecondCounter = static_cast<std::int64_t>(random()) >> (random() % 64);
  }
  return events;
}

std::string data(const skarnel::Message& m) { return std::string(m.SerializeData()->view()); }
std::string meta(const skarnel::Message& m) { return std::string(m.SerializeMeta()->view()); }

TEST(Batch, GivesTheBytesOfAMessageMadeFromTheSameEvents) {
  // Buffers of every kind: too small for whole chunks of pages (the batch moves to larger buffers
  // as it grows), with a few chunks, and large. 300000 events run over many chunks.
  struct Case {
    std::size_t reserve;
    std::size_t events;
  };
  for (const Case c : {Case{64 << 10, 0}, Case{64 << 10, 3}, Case{64 << 10, 30000}, Case{5 << 20, 100000},
                       Case{64 << 20, 1}, Case{64 << 20, 300000}}) {
    SCOPED_TRACE(testing::Message() << c.reserve << " bytes reserved, " << c.events << " events");
    const auto events = randomEvents(c.events, static_cast<unsigned>(c.events));
    Batch batch(std::make_shared<BufferPool>(std::numeric_limits<std::size_t>::max(), c.reserve));
    for (const auto& e : events) ASSERT_TRUE(batch.Add(e));
    EXPECT_EQ(batch.Count(), static_cast<std::int64_t>(c.events));

    const MessageData expected(5, events);
    const MessageData taken = batch.Take(5);
    EXPECT_EQ(taken.BatchNumber, 5);
    EXPECT_EQ(taken.EventCount, static_cast<std::int64_t>(c.events));
    EXPECT_EQ(meta(taken), meta(expected));
    EXPECT_EQ(data(taken), data(expected));
  }
}

TEST(Batch, TakeBeginsAnEmptyBatch) {
  Batch batch(std::make_shared<BufferPool>());
  for (const auto& e : randomEvents(10, 1)) batch.Add(e);
  const auto first = batch.Take(1);
  EXPECT_EQ(batch.Count(), 0);
  const auto second = batch.Take(2);
  EXPECT_EQ(meta(second), R"({"batch_number":2,"event_count":0,"type":"events"})");
  EXPECT_EQ(data(second), R"({"events":[]})");
  EXPECT_EQ(first.EventCount, 10);

  const auto events = randomEvents(4, 2);
  for (const auto& e : events) batch.Add(e);
  EXPECT_EQ(data(batch.Take(3)), data(MessageData(3, events)));
}

TEST(Batch, BuffersComeBackAndAreUsedAgain) {
  auto pool = std::make_shared<BufferPool>();
  Batch batch(pool);
  batch.Add(types::Event{});
  auto first = std::make_unique<MessageData>(batch.Take(1));
  const char* firstBuffer = first->SerializeData()->data();
  EXPECT_EQ(pool->Idle(), 0u);
  first.reset();  // the transport is done with it
  EXPECT_EQ(pool->Idle(), 1u);

  // The batch after the next one is written into the first buffer again, cleared.
  batch.Add(types::Event{});
  const auto second = batch.Take(2);
  EXPECT_EQ(pool->Idle(), 0u);
  batch.Add(types::Event{});
  batch.Add(types::Event{});
  const auto third = batch.Take(3);
  EXPECT_EQ(third.SerializeData()->data(), firstBuffer);
  EXPECT_EQ(data(third), R"({"events":[{"millisecond_counter":0},{"millisecond_counter":0}]})");
}

TEST(Batch, PoolBoundsTheBuffersOut) {
  // Two buffers at most: the one being filled and one on its way.
  auto pool = std::make_shared<BufferPool>(2);
  Batch batch(pool);
  auto inFlight = std::make_unique<MessageData>(batch.Take(1));
  std::atomic<bool> taken = false;
  std::jthread next([&] {
    auto second = batch.Take(2);
    EXPECT_TRUE(batch.Add(types::Event{}));  // waits until the first batch has been sent
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken) << "a third buffer was handed out";
  inFlight.reset();
  next.join();
  EXPECT_TRUE(taken);
  EXPECT_LE(pool->Idle(), 2u);
}

// The stop path tells a wait that ran out from a lack of memory by the error's kind.
TEST(Batch, PrepareThatRunsOutOfTimeSaysSoByItsKind) {
  auto pool = std::make_shared<BufferPool>(1);
  Batch batch(pool);
  const auto inFlight = batch.Take(1);  // holds the pool's only buffer
  auto prepared = batch.Prepare(skarnel::SendLimit{{}, std::chrono::steady_clock::now()});
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(isBatchShortage(prepared.error(), BatchShortage::Kind::NoBufferInTime));
  EXPECT_FALSE(isBatchShortage(prepared.error(), BatchShortage::Kind::NoMemory));
  EXPECT_EQ(prepared.error().text(), "no batch buffer came back in time");
  EXPECT_TRUE(
      isBatchShortage(base::Error::wrap("cannot batch", prepared.error()), BatchShortage::Kind::NoBufferInTime));
}

TEST(Batch, FrameOutlivesItsBatchAndPool) {
  skarnel::Frame frame;
  {
    Batch batch(std::make_shared<BufferPool>());
    batch.Add(types::Event{});
    frame = *batch.Take(1).SerializeData();
  }
  EXPECT_EQ(frame.view(), R"({"events":[{"millisecond_counter":0}]})");
}

}  // namespace
}  // namespace streamer
