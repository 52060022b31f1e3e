#pragma once
// Counters of the acquisition for monitoring, read without the streamer's lock: each is a
// relaxed atomic, so a snapshot is a set of recent values, not one instant.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/duration.h"

namespace streamer {

struct Statistics {
  std::int64_t SeriesStarted = 0;
  std::int64_t SeriesCompleted = 0;  // ended in READY
  std::int64_t SeriesFailed = 0;     // ended in ERROR
  std::int64_t Events = 0;           // decoded from the device's words
  std::int64_t BatchesSent = 0;
  std::int64_t BytesSent = 0;           // both parts of every batch message sent
  std::int64_t SendFailures = 0;        // batch and series-end messages that did not go out
  std::int64_t DeviceReadFailures = 0;  // reads that failed other than by the time-out
  std::int64_t LastBatchEvents = 0;
  std::int64_t LastBatchBytes = 0;
  base::Duration LastBatchDuration{0};  // how long the last batch's send took
  std::int64_t EventsNotDelivered = 0;
};

class StatisticsCounters {
 public:
  Statistics Snapshot() const {
    Statistics s;
    s.SeriesStarted = seriesStarted.load(std::memory_order_relaxed);
    s.SeriesCompleted = seriesCompleted.load(std::memory_order_relaxed);
    s.SeriesFailed = seriesFailed.load(std::memory_order_relaxed);
    s.Events = events.load(std::memory_order_relaxed);
    s.BatchesSent = batchesSent.load(std::memory_order_relaxed);
    s.BytesSent = bytesSent.load(std::memory_order_relaxed);
    s.SendFailures = sendFailures.load(std::memory_order_relaxed);
    s.DeviceReadFailures = deviceReadFailures.load(std::memory_order_relaxed);
    s.LastBatchEvents = lastBatchEvents.load(std::memory_order_relaxed);
    s.LastBatchBytes = lastBatchBytes.load(std::memory_order_relaxed);
    s.LastBatchDuration = base::Duration(lastBatchNanoseconds.load(std::memory_order_relaxed));
    s.EventsNotDelivered = eventsNotDelivered.load(std::memory_order_relaxed);
    return s;
  }

  static void add(std::atomic<std::int64_t>& counter, std::int64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  static void set(std::atomic<std::int64_t>& value, std::int64_t n) { value.store(n, std::memory_order_relaxed); }

  std::atomic<std::int64_t> seriesStarted{0};
  std::atomic<std::int64_t> seriesCompleted{0};
  std::atomic<std::int64_t> seriesFailed{0};
  std::atomic<std::int64_t> events{0};
  std::atomic<std::int64_t> batchesSent{0};
  std::atomic<std::int64_t> bytesSent{0};
  std::atomic<std::int64_t> sendFailures{0};
  std::atomic<std::int64_t> deviceReadFailures{0};
  std::atomic<std::int64_t> lastBatchEvents{0};
  std::atomic<std::int64_t> lastBatchBytes{0};
  std::atomic<std::int64_t> lastBatchNanoseconds{0};
  std::atomic<std::int64_t> eventsNotDelivered{0};
};

}  // namespace streamer
