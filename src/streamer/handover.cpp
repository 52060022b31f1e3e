/*
 * Moves raw words from a reading thread to a sending thread through a queue bounded in bytes.
 * append and endBatch fill open_ without a lock, since it belongs to the reading side alone;
 * handOn then queues the piece or adds it to the dropped counts, and next takes pieces from the
 * front. handOn, close and next each update the totals, publish them and notify changed_ under one
 * lock, so waiters and statistics see a consistent queue. Word buffers circulate: openPiece takes
 * a spare, the piece carries it across, giveBack returns it. close must come before joinSending,
 * because next reports the end only once closed_ is set and the queue is empty.
 */
#include "streamer/handover.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "sdk/sctdc_codes.h"

namespace streamer {

namespace {

// Pieces kept for reuse once decoded: enough for the few that are in flight between the threads
// when the receiver keeps up, so that a series at full speed takes no fresh memory for them.
constexpr std::size_t kSparePieces = 4;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Handover::Handover(std::size_t boundBytes, StatisticsCounters& stats) : bound_(boundBytes), stats_(stats) {}

// Closing first lets a sender blocked in next() run out of pieces, or the join would not return.
// The totals are then zeroed and published, as stats_ refers to counters that outlive this object.
Handover::~Handover() {
  if (sending_.joinable()) {
    close();
    sending_.join();
  }
  std::lock_guard lock(mutex_);
  waiting_.clear();
  waitingBytes_ = 0;
  waitingEvents_ = 0;
  waitingBatches_ = 0;
  inHandSince_ = {};
  publish();
}

base::Status Handover::startSending(std::function<void()> send) {
  try {
    sending_ = std::jthread([this, send = std::move(send)] {
      send();
      finishSending();
    });
  } catch (const std::system_error& e) {
    // With no thread to do it, the end is marked here, so that awaitRoom and awaitSendingDone do
    // not wait for a sender that never ran.
    finishSending();
    return base::fail(fmt::format("cannot start the sending thread: {}", e.what()));
  }
  return {};
}

void Handover::joinSending() {
  if (sending_.joinable()) sending_.join();
}

base::Status Handover::openPiece(std::size_t words) {
  {
    std::lock_guard lock(mutex_);
    // Only the last spare is looked at; one too small for this read stays where it is and fresh
    // memory is reserved.
    if (!spares_.empty() && spares_.back().capacity() >= words) {
      open_.words = std::move(spares_.back());
      spares_.pop_back();
      return {};
    }
  }
  try {
    open_.words.reserve(std::max(kPieceWords, words));
  } catch (const std::bad_alloc&) {
    return base::fail("not enough memory for the words read");
  }
  return {};
}

base::Status Handover::append(std::span<const std::uint64_t> words, std::int64_t events, Clock::time_point readAt) {
  if (words.empty()) return {};
  // With 200,000 words open and 100,000 read, 300,000 exceeds a capacity of 262,144: the open
  // piece goes on short and the read starts a new one. The first call finds capacity 0, so handOn
  // does nothing and a piece is opened.
  if (open_.words.size() + words.size() > open_.words.capacity()) {
    handOn();
    if (auto opened = openPiece(words.size()); !opened) return opened;
  }
  if (open_.words.empty()) open_.readAt = readAt;
  // Within the capacity: never reallocates.
  open_.words.insert(open_.words.end(), words.begin(), words.end());
  open_.events += events;
  if (open_.words.size() >= kPieceWords ||
      (open_.words.size() >= kEagerWords && sendingWaits_.load(std::memory_order_relaxed))) {
    handOn();
  }
  return {};
}

void Handover::endBatch() {
  // An empty piece has no read time of its own, and a zero one would make oldestWaiting report
  // that nothing waits.
  if (open_.words.empty()) open_.readAt = Clock::now();
  open_.endsBatch = true;
  handOn();
}

void Handover::handOn() {
  if (open_.words.empty() && !open_.endsBatch) return;
  // What the piece holds, not its capacity: pages of a piece handed on early are never touched.
  const std::size_t bytes = open_.words.size() * sizeof(std::uint64_t);
  bool beganDropping = false;
  bool ending = false;
  std::size_t waitingBytes = 0;
  {
    std::lock_guard lock(mutex_);
    ending = sendBy_ != Clock::time_point::max();
    // With a bound of 6 MiB and 2 MiB pieces, a fourth piece starts the dropping; at 4 MiB waiting
    // it goes on, at 2 MiB it ends. The gap between the two thresholds avoids switching at every
    // piece.
    if (dropping_ && (waiting_.empty() || waitingBytes_ <= bound_ / 2)) dropping_ = false;
    // An empty queue takes a piece of any size, even one above the bound.
    if (!dropping_ && !waiting_.empty() && waitingBytes_ + bytes > bound_) {
      dropping_ = true;
      beganDropping = true;
      waitingBytes = waitingBytes_;
    }
    if (!dropping_) {
      // The gap travels on the first piece accepted after it, and the exchange zeroes the counts
      // so that no drop is reported twice.
      open_.droppedEvents = std::exchange(droppingEvents_, 0);
      open_.droppedMilliseconds = std::exchange(droppingMilliseconds_, 0);
      open_.droppedWhileEnding = std::exchange(droppingWhileEnding_, 0);
      waitingBytes_ += bytes;
      waitingEvents_ += open_.events;
      waitingBatches_ += open_.endsBatch ? 1 : 0;
      waiting_.push_back(std::move(open_));
      // Moving leaves the plain members as they were; without this reset the next piece would
      // inherit the event count and the batch end.
      open_ = WordPiece{};
      publish();
      changed_.notify_all();
      return;
    }
  }
  droppingEvents_ += open_.events;
  droppingWhileEnding_ += ending ? open_.events : 0;
  droppingMilliseconds_ += std::ranges::count(open_.words, sctdc::kMillisecondMarker);
  open_.words.clear();
  std::vector<std::uint64_t> words = std::move(open_.words);
  open_ = WordPiece{};
  if (beganDropping) {
    base::log(
        "ERROR: the receiver is too far behind: {} MiB of events wait to be sent, as much as the service keeps; "
        "what the device gives is dropped until half of it has gone out",
        waitingBytes >> 20);
  }
  // Called after the lock is released, because giveBack takes the same non-recursive mutex.
  giveBack(std::move(words));
}

void Handover::close() {
  handOn();
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (droppingEvents_ > 0 || droppingMilliseconds_ > 0) {
    // What was dropped last is named after everything that waits, whatever the bound.
    WordPiece gap;
    gap.readAt = Clock::now();
    gap.droppedEvents = std::exchange(droppingEvents_, 0);
    gap.droppedMilliseconds = std::exchange(droppingMilliseconds_, 0);
    gap.droppedWhileEnding = std::exchange(droppingWhileEnding_, 0);
    waiting_.push_back(std::move(gap));
  }
  closed_ = true;
  publish();
  changed_.notify_all();
}

void Handover::endRunning(Clock::time_point sendBy) {
  {
    std::lock_guard lock(mutex_);
    // The deadline is set before the stop is requested: a sender cut short asks sendLimit again
    // and must find it there. A later call can only bring it forward.
    sendBy_ = std::min(sendBy_, sendBy);
  }
  runningEnd_.request_stop();
}

void Handover::awaitRoom(std::size_t window, Clock::time_point deadline, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // A finished sender also ends the wait, as it will take nothing more.
  changed_.wait_until(lock, stop, deadline, [&] { return waitingBytes_ <= window || sendingDone_; });
}

std::optional<base::Error> Handover::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool Handover::awaitSendingDone(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, stop, [&] { return sendingDone_; });
}

void Handover::noteLag(Clock::time_point now) {
  enum class Change { None, Behind, CaughtUp } change = Change::None;
  Clock::duration age{};
  std::int64_t events = 0;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point oldest = oldestWaiting();
    age = oldest == Clock::time_point{} ? Clock::duration{} : now - oldest;
    events = waitingEvents_;
    // At 6 s the warning is logged, at 3 s nothing changes, at 1.5 s the recovery is logged.
    if (!behind_ && age > kBehindAfter) {
      behind_ = true;
      change = Change::Behind;
    } else if (behind_ && age < kCaughtUpWithin) {
      behind_ = false;
      change = Change::CaughtUp;
    }
  }
  if (change == Change::Behind) {
    base::log("WARNING: the stream is {:.1f} s behind the detector: {} events read wait to be sent", seconds(age),
              events);
  } else if (change == Change::CaughtUp) {
    base::log("the stream has caught up with the detector");
  }
}

std::optional<WordPiece> Handover::next() {
  std::unique_lock lock(mutex_);
  if (waiting_.empty() && !closed_) {
    // Lets append hand on at kEagerWords while this side is idle.
    sendingWaits_.store(true, std::memory_order_relaxed);
    changed_.wait(lock, [&] { return !waiting_.empty() || closed_; });
    sendingWaits_.store(false, std::memory_order_relaxed);
  }
  if (waiting_.empty()) return std::nullopt;
  WordPiece piece = std::move(waiting_.front());
  waiting_.pop_front();
  waitingBytes_ -= piece.words.size() * sizeof(std::uint64_t);
  waitingEvents_ -= piece.events;
  waitingBatches_ -= piece.endsBatch ? 1 : 0;
  // A batch built from several pieces is as old as the first, so later pieces leave this alone
  // until batchOut clears it.
  if (inHandSince_ == Clock::time_point{}) inHandSince_ = piece.readAt;
  publish();
  changed_.notify_all();
  return piece;
}

void Handover::giveBack(std::vector<std::uint64_t>&& words) {
  words.clear();
  // Declared before the lock, since locals are destroyed in reverse order.
  std::vector<std::uint64_t> freed;
  std::lock_guard lock(mutex_);
  if (spares_.size() < kSparePieces && words.capacity() > 0) {
    spares_.push_back(std::move(words));
  } else {
    freed = std::move(words);  // freed once the lock is let go
  }
}

skarnel::SendLimit Handover::sendLimit() {
  std::lock_guard lock(mutex_);
  if (sendBy_ == Clock::time_point::max()) return {.stop = runningEnd_.get_token()};
  // The running phase's token has already been stopped and would cut every wait at once, so only
  // the deadline is passed.
  return {.stop = {}, .deadline = sendBy_};
}

bool Handover::ending() {
  std::lock_guard lock(mutex_);
  return sendBy_ != Clock::time_point::max();
}

void Handover::noteSizeCut(Clock::time_point readAt) {
  lastSizeCut_.store(readAt.time_since_epoch().count(), std::memory_order_relaxed);
}

Handover::Clock::time_point Handover::lastSizeCut() const {
  return Clock::time_point(Clock::duration(lastSizeCut_.load(std::memory_order_relaxed)));
}

void Handover::fail(base::Error error) {
  std::lock_guard lock(mutex_);
  // The first failure is kept; later ones are discarded.
  if (!failure_) failure_ = std::move(error);
}

void Handover::batchOut() {
  std::lock_guard lock(mutex_);
  inHandSince_ = {};
  publish();
}

void Handover::finishSending() {
  std::lock_guard lock(mutex_);
  sendingDone_ = true;
  inHandSince_ = {};
  publish();
  changed_.notify_all();
}

Handover::Clock::time_point Handover::oldestWaiting() const {
  Clock::time_point oldest = inHandSince_;
  // Pieces queue in reading order, so the front one is enough to compare with what is in hand.
  if (!waiting_.empty() && (oldest == Clock::time_point{} || waiting_.front().readAt < oldest)) {
    oldest = waiting_.front().readAt;
  }
  return oldest;
}

void Handover::publish() {
  StatisticsCounters::set(stats_.waitingEvents, waitingEvents_);
  StatisticsCounters::set(stats_.waitingBatches, waitingBatches_);
  StatisticsCounters::set(stats_.waitingBytes, static_cast<std::int64_t>(waitingBytes_));
  StatisticsCounters::set(stats_.oldestWaiting, oldestWaiting().time_since_epoch().count());
}

}  // namespace streamer
