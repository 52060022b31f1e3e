// The hand-over between a series' reading and sending threads: pieces in the order read, batch
// period ends where they were marked, and, beyond the bound, whole pieces dropped and counted,
// their millisecond markers too, with the gap named just before the next piece that fits.

#include "streamer/handover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "sdk/sctdc_codes.h"

namespace streamer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPieceBytes = kPieceWords * sizeof(std::uint64_t);

// A piece's worth of event words with `markers` millisecond markers among them.
std::vector<std::uint64_t> pieceOfWords(std::uint64_t first, std::size_t markers = 0) {
  std::vector<std::uint64_t> words(kPieceWords);
  std::iota(words.begin(), words.end(), first);
  for (std::size_t i = 0; i < markers; ++i) words[i * 2] = sctdc::kMillisecondMarker;
  return words;
}

std::vector<WordPiece> drain(Handover& handover) {
  std::vector<WordPiece> pieces;
  while (auto piece = handover.next()) pieces.push_back(std::move(*piece));
  return pieces;
}

TEST(Handover, PiecesComeInTheOrderReadWithTheirBatchEnds) {
  StatisticsCounters stats;
  Handover handover(std::size_t{1} << 30, stats);
  const auto t0 = Clock::now();
  ASSERT_TRUE(handover.append(std::vector<std::uint64_t>{1, 2, 3}, 3, t0));
  ASSERT_TRUE(handover.append(std::vector<std::uint64_t>{4}, 1, t0 + 1ms));
  handover.endBatch();
  handover.endBatch();                                                    // a period without words: an empty batch
  ASSERT_TRUE(handover.append(pieceOfWords(10), kPieceWords, t0 + 2ms));  // a full piece goes at once
  ASSERT_TRUE(handover.append(std::vector<std::uint64_t>{5}, 1, t0 + 3ms));
  EXPECT_EQ(stats.waitingEvents.load(), 4 + static_cast<std::int64_t>(kPieceWords));
  EXPECT_EQ(stats.waitingBatches.load(), 2);
  handover.close();

  const auto pieces = drain(handover);
  ASSERT_EQ(pieces.size(), 4U);
  EXPECT_EQ(pieces[0].words, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(pieces[0].readAt, t0) << "a piece is as old as its first word";
  EXPECT_TRUE(pieces[0].endsBatch);
  EXPECT_TRUE(pieces[1].words.empty());
  EXPECT_TRUE(pieces[1].endsBatch);
  EXPECT_EQ(pieces[2].words.size(), kPieceWords);
  EXPECT_FALSE(pieces[2].endsBatch);
  EXPECT_EQ(pieces[3].words, (std::vector<std::uint64_t>{5}));
  for (const auto& piece : pieces) EXPECT_EQ(piece.droppedEvents, 0);
  EXPECT_FALSE(handover.next()) << "closed and taken: nothing more";
  EXPECT_EQ(stats.waitingEvents.load(), 0);
  EXPECT_EQ(stats.waitingBytes.load(), 0);
}

// A bound of three pieces and a sending side that takes nothing: pieces beyond it are dropped
// until what waits has fallen to half the bound; the next piece then carries the gap. Every event
// is either in a piece or counted, once.
TEST(Handover, BeyondTheBoundWholePiecesAreDroppedAndTheGapIsNamed) {
  StatisticsCounters stats;
  Handover handover(3 * kPieceBytes, stats);
  const auto now = Clock::now();
  for (std::uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(handover.append(pieceOfWords(i * kPieceWords, 3), kPieceWords - 3, now));
  }
  EXPECT_EQ(stats.waitingBytes.load(), static_cast<std::int64_t>(3 * kPieceBytes)) << "two pieces dropped";

  // The sending side takes two; the wait falls to half the bound, and the next piece fits again.
  const auto first = handover.next();
  const auto second = handover.next();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(handover.append(pieceOfWords(100 * kPieceWords), kPieceWords, now));
  // Then more than fits again, up to the close: that gap is named on its own, last.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handover.append(pieceOfWords(200 * kPieceWords), kPieceWords, now));
  handover.close();

  auto pieces = drain(handover);
  ASSERT_EQ(pieces.size(), 4U);
  EXPECT_EQ(pieces[0].droppedEvents, 0) << "the third piece read";
  EXPECT_EQ(pieces[1].droppedEvents, 2 * static_cast<std::int64_t>(kPieceWords - 3)) << "the two dropped before it";
  EXPECT_EQ(pieces[1].droppedMilliseconds, 6) << "their markers still count the time";
  EXPECT_EQ(pieces[1].words.front(), 100 * kPieceWords);
  EXPECT_EQ(pieces[2].droppedEvents, 0);
  EXPECT_TRUE(pieces[3].words.empty());
  EXPECT_EQ(pieces[3].droppedEvents, 2 * static_cast<std::int64_t>(kPieceWords));
}

TEST(Handover, TheSendingSidesLimitEndsWithTheRunningPhase) {
  StatisticsCounters stats;
  Handover handover(kPieceBytes, stats);
  const auto running = handover.sendLimit();
  EXPECT_EQ(running.deadline, Clock::time_point::max());
  EXPECT_FALSE(running.stop.stop_requested());
  EXPECT_FALSE(handover.ending());

  const auto sendBy = Clock::now() + 2s;
  handover.endRunning(sendBy);
  EXPECT_TRUE(running.stop.stop_requested()) << "a wait under the running limit is cut short";
  EXPECT_TRUE(handover.ending());
  EXPECT_EQ(handover.sendLimit().deadline, sendBy);
  handover.endRunning(sendBy + 1s);
  EXPECT_EQ(handover.sendLimit().deadline, sendBy) << "the earlier deadline holds";
  handover.endRunning(sendBy - 1s);
  EXPECT_EQ(handover.sendLimit().deadline, sendBy - 1s);
}

// The sending thread runs until the hand-over is closed and taken; the reading side learns of its
// failure, and its waits for room end once the sending side takes a piece.
TEST(Handover, TheSendingThreadTakesUntilClosedAndReportsItsFailure) {
  StatisticsCounters stats;
  Handover handover(std::size_t{1} << 30, stats);
  std::int64_t events = 0;
  std::atomic<bool> go = false;
  ASSERT_TRUE(handover.startSending([&] {
    while (!go) std::this_thread::yield();
    while (auto piece = handover.next()) {
      events += piece->events;
      handover.giveBack(std::move(piece->words));
    }
    handover.fail(base::Error("no batch"));
  }));
  for (std::uint64_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(handover.append(pieceOfWords(i * kPieceWords), kPieceWords, Clock::now()));
  }
  EXPECT_GT(stats.waitingBytes.load(), static_cast<std::int64_t>(kHoldBackWindow));
  go = true;
  handover.awaitRoom(kHoldBackWindow, Clock::now() + 60s, {});
  EXPECT_LE(stats.waitingBytes.load(), static_cast<std::int64_t>(kHoldBackWindow));
  handover.close();
  EXPECT_TRUE(handover.awaitSendingDone({}));
  handover.joinSending();
  EXPECT_EQ(events, 6 * static_cast<std::int64_t>(kPieceWords));
  ASSERT_TRUE(handover.failure());
  EXPECT_EQ(handover.failure()->text(), "no batch");
}

}  // namespace
}  // namespace streamer
