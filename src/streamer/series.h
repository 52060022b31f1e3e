#pragma once
// The hand-shake between the control operations and the acquisition task of one series. Each
// series has its own, so a new series never sees the stop request or the end of an old one.
//
// Stop asks the task to end and waits until the task has cleaned up. A task can also end by
// itself (device idle, failure) while a Stop waits on the control owner; it then offers its end
// here and posts it to the owner, and whichever of the two gets there first records it in the
// service state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "types/state.h"

namespace streamer {

using Deadline = std::chrono::steady_clock::time_point;

struct SeriesEnd {
  types::StateKey key;
  std::optional<base::Error> err;
};

class Series : public std::enable_shared_from_this<Series> {
 public:
  // Where the series stands on its output when it begins.
  struct Origin {
    // The output's departures count when the series' receiver was checked.
    std::int64_t receiverDepartures = 0;
    // The output's stream position before the series-start message.
    std::uint64_t streamPosition = 0;
  };
  Series(std::int64_t id, Origin origin) : id_(id), origin_(origin) {}
  // The series' number, as its messages carry it.
  std::int64_t id() const { return id_; }
  const Origin& origin() const { return origin_; }

  // Task: it runs; Start waits for this.
  void signalRunning() { set(running_); }
  void awaitRunning() { await(running_); }

  // Stop: ask the task to end. Also wakes the task where it waits for its output.
  void requestStop() {
    {
      std::lock_guard lock(mutex_);
      if (!stopPending_.load(std::memory_order_relaxed)) stopRequestedAt_ = std::chrono::steady_clock::now();
      stopPending_.store(true, std::memory_order_release);
      changed_.notify_all();
    }
    stopSource_.request_stop();
  }
  // When the first stop request came; the stop path's budgets count from it.
  Deadline stopRequestedAt() {
    std::lock_guard lock(mutex_);
    return stopRequestedAt_;
  }
  // Task: the waits for its output end once a stop is requested.
  std::stop_token stopToken() const { return stopSource_.get_token(); }

  // Task, at the top of each iteration: takes a waiting stop request.
  bool takeStopRequest() {
    if (!stopPending_.load(std::memory_order_acquire)) return false;
    set(stopTaken_);
    return true;
  }

  // Stop: waits until the task took the request or ended by itself, at most until `deadline`;
  // false if neither happened by then. `end` is the task's own end when Stop is the one to
  // record it.
  bool awaitStopTakenOrEnd(Deadline deadline, std::optional<SeriesEnd>& end) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return stopTaken_ || selfEnd_.has_value(); })) return false;
    if (stopTaken_ || endRecorded_) return true;
    endRecorded_ = true;
    changed_.notify_all();
    end = selfEnd_;
    return true;
  }

  // Stop, when it gives up waiting for a task stuck in a call: Stop records the end, and the
  // task's own end, should it come later, changes nothing.
  void abandon() {
    std::lock_guard lock(mutex_);
    endRecorded_ = true;
    abandoned_ = true;
    changed_.notify_all();
  }
  bool abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // Task: the end it found itself, for a Stop that may be waiting.
  void offerEnd(SeriesEnd end) {
    std::lock_guard lock(mutex_);
    selfEnd_ = std::move(end);
    changed_.notify_all();
  }

  // The task's end, on the control owner: true if it is the one to record it.
  bool claimEndRecording() {
    std::lock_guard lock(mutex_);
    if (endRecorded_) return false;
    endRecorded_ = true;
    return true;
  }

  // Task: the series-end message went out, the pipe is closed and the measurement stopped.
  void markCleanedUp() { set(cleanedUp_); }
  void awaitCleanedUp() { await(cleanedUp_); }
  // False if the clean-up is still running at `deadline`.
  bool awaitCleanedUp(Deadline deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return cleanedUp_; });
  }

  // Task: what it waits for now, named for a caller that waited too long for it (a device call
  // that hangs, a receiver that does not take a message). Texts are literals.
  void doing(const char* what) { activity_.store(what, std::memory_order_relaxed); }
  const char* activity() const { return activity_.load(std::memory_order_relaxed); }

  // Task, on the stop path before it marks the clean-up done: how the series ended, for Stop to
  // record (READY, or ERROR when events could not be delivered or the device failed).
  void setStopEnd(SeriesEnd end) {
    std::lock_guard lock(mutex_);
    stopEnd_ = std::move(end);
  }
  std::optional<SeriesEnd> stopEnd() {
    std::lock_guard lock(mutex_);
    return stopEnd_;
  }

  // Task: its clean-up could not close the pipe; the next Start closes it first.
  void notePipeLeftOpen() {
    std::lock_guard lock(mutex_);
    pipeLeftOpen_ = true;
  }
  bool pipeLeftOpen() {
    std::lock_guard lock(mutex_);
    return pipeLeftOpen_;
  }

 private:
  const std::int64_t id_;
  const Origin origin_;
  void set(bool& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    changed_.notify_all();
  }
  void await(const bool& flag) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return flag; });
  }

  std::mutex mutex_;  // guards every field below
  std::condition_variable changed_;
  bool running_ = false;
  bool stopTaken_ = false;
  std::optional<SeriesEnd> selfEnd_;
  bool endRecorded_ = false;
  bool abandoned_ = false;
  bool cleanedUp_ = false;
  std::optional<SeriesEnd> stopEnd_;
  Deadline stopRequestedAt_{};
  bool pipeLeftOpen_ = false;
  std::stop_source stopSource_;  // thread-safe itself
  // Set under mutex_ so waiters see it; read without it so the task's test costs one load.
  std::atomic<bool> stopPending_ = false;
  std::atomic<const char*> activity_ = "starting";
};

}  // namespace streamer
