#pragma once
// The hand-over between a series' two threads. The reading thread reads the device at the
// device's pace, whatever the receiver does, and hands on the raw event words in pieces, marking
// where a batch period ended; the sending thread decodes them into batches and sends each as the
// receiver takes it. What the receiver cannot take yet waits here as raw words, 8 bytes an event
// (a tenth of its JSON), up to a bound in bytes. Beyond the bound the words read are dropped,
// whole pieces at a time, until the wait has fallen to half the bound: the sending side counts
// them as not delivered and skips the number of the batch they would have filled, so the receiver
// can name the gap. The batch pool, which holds the JSON of the batches on their way, is apart
// from this: a receiver that keeps up finds nothing waiting here.
//
//   reading thread                         sending thread, started by startSending(send)
//   append(words, events, readAt) ...      while (auto piece = next()) { decode, send, giveBack }
//   endBatch()  once a period passed       sendLimit() for every wait
//   endRunning(sendBy) on a stop/failure   fail(error) when a batch cannot be made
//   close(); joinSending()
//
// Each side's calls come from one thread. One mutex guards the queue, the phase, the failure and
// the lag state; nothing else is taken while it is held, and nothing is logged under it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"
#include "skarnel/message.h"
#include "streamer/statistics.h"

namespace streamer {

// Words of a piece: a piece is handed on once it holds this many, when a batch period ends, or,
// while the sending side waits for words, once it holds kEagerWords. 2 MiB: small next to a batch,
// large enough that handing it on costs nothing per event when the sending side is busy. A sending
// side that keeps up gets the words in steps of 256 KiB, a few dozen hand-overs a second at
// 1 M events/s (each wakes it, some microseconds of CPU), so it writes its batch about as evenly as
// the device delivers: a batch written in bursts outruns the pages that the batch on its way
// gives back.
inline constexpr std::size_t kPieceWords = std::size_t{1} << 18;
inline constexpr std::size_t kEagerWords = std::size_t{1} << 15;

// Words waiting beyond which the reading side holds back for a device that makes words as fast as
// they are read (handOn in acquire.cpp): four pieces, 8 MiB.
inline constexpr std::size_t kHoldBackWindow = 4 * kPieceWords * sizeof(std::uint64_t);

// The stream counts as behind the detector once its oldest waiting event is this old, and as
// caught up again once that is below kCaughtUpWithin; each change is one log line.
inline constexpr std::chrono::seconds kBehindAfter{5};
inline constexpr std::chrono::seconds kCaughtUpWithin{2};

struct WordPiece {
  std::vector<std::uint64_t> words;
  std::chrono::steady_clock::time_point readAt{};  // when its first word was read
  std::int64_t events = 0;                         // event words among `words`
  bool endsBatch = false;                          // a batch period ended with its last word
  // Dropped for want of room just before this piece: the batch before them ends there, and the
  // number of the batch they would have been in is skipped.
  std::int64_t droppedEvents = 0;
  std::int64_t droppedMilliseconds = 0;
  // Of droppedEvents, those dropped once the series was ending.
  std::int64_t droppedWhileEnding = 0;
};

class Handover {
 public:
  using Clock = std::chrono::steady_clock;

  // Words wait in at most `boundBytes` (8 bytes a word), but one piece always fits.
  // The figures of what waits go to `stats`.
  Handover(std::size_t boundBytes, StatisticsCounters& stats);
  ~Handover();
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Runs `send` on a thread of its own, the sending side. Fails where no thread can be had; the
  // sending side then counts as finished.
  base::Status startSending(std::function<void()> send);

  // Reading side. The words of one read, `events` of them event words.
  // Fails only where no memory can be had for a new piece.
  base::Status append(std::span<const std::uint64_t> words, std::int64_t events, Clock::time_point readAt);
  // A batch period ended: what came since the last end makes one batch, an empty one if nothing.
  void endBatch();
  // Nothing more comes: the sending side sends what waits and finishes.
  void close();
  // The series is stopping or failed: the sending side's waits give up at `sendBy` from now on,
  // and one that waits now without a deadline is cut short and tried again under it.
  void endRunning(Clock::time_point sendBy);
  // When the words were read among which the last batch that reached its size bound ended.
  Clock::time_point lastSizeCut() const;
  // Waits until at most `window` bytes wait, `deadline` passed or `stop` is requested.
  void awaitRoom(std::size_t window, Clock::time_point deadline, const std::stop_token& stop);
  // The sending side's failure, once it has one.
  std::optional<base::Error> failure();
  // Waits until the sending side has finished, or `stop` is requested; true once finished.
  bool awaitSendingDone(const std::stop_token& stop);
  // Once closed: waits until the sending thread has ended.
  void joinSending();
  // Logs when the stream falls behind the detector by more than kBehindAfter, and when it has
  // caught up again. Either side may look.
  void noteLag(Clock::time_point now);

  // Sending side. The next piece, waiting for one; none once closed and all was taken.
  std::optional<WordPiece> next();
  // A piece's words, once decoded: their memory serves a later piece.
  void giveBack(std::vector<std::uint64_t>&& words);
  // What the sending side's waits give up on: the end of the running phase, or its deadline.
  skarnel::SendLimit sendLimit();
  // True once endRunning was called.
  bool ending();
  // A batch went out at its size bound among the words of a piece read at `readAt`: the next batch
  // period is counted from there (lastSizeCut).
  void noteSizeCut(Clock::time_point readAt);
  // The sending side cannot make batches any more: the reading side ends the series.
  void fail(base::Error error);
  // The batch in hand went out, or was counted: the events it held wait no more.
  void batchOut();

 private:
  // Hands the open piece on, or drops it when there is no room for it.
  void handOn();
  // Memory for a new piece of at least `words`: a piece given back, or fresh.
  base::Status openPiece(std::size_t words);
  void finishSending();
  void publish();                           // under mutex_
  Clock::time_point oldestWaiting() const;  // under mutex_

  const std::size_t bound_;
  StatisticsCounters& stats_;
  // The reading side's own: the piece being filled, and the stretch being dropped.
  WordPiece open_;
  bool dropping_ = false;
  std::int64_t droppingEvents_ = 0;
  std::int64_t droppingMilliseconds_ = 0;
  std::int64_t droppingWhileEnding_ = 0;

  std::mutex mutex_;  // guards every field below
  std::condition_variable_any changed_;
  std::deque<WordPiece> waiting_;
  std::size_t waitingBytes_ = 0;
  std::int64_t waitingEvents_ = 0;
  std::int64_t waitingBatches_ = 0;
  std::vector<std::vector<std::uint64_t>> spares_;
  Clock::time_point inHandSince_{};  // the oldest event the sending side holds; zero: none
  bool closed_ = false;
  bool sendingDone_ = false;
  // Set under mutex_ while the sending side waits for a piece; the reading side looks without it.
  std::atomic<bool> sendingWaits_ = false;
  std::atomic<Clock::rep> lastSizeCut_ = 0;  // the steady clock's count
  bool behind_ = false;
  std::stop_source runningEnd_;
  Clock::time_point sendBy_ = Clock::time_point::max();
  std::optional<base::Error> failure_;
  // Last: it ends, closed first, before anything it uses goes.
  std::jthread sending_;
};

}  // namespace streamer
