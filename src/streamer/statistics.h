#pragma once
// Counters of the acquisition for monitoring, read without waiting for the control owner or the
// acquisition task: each is a relaxed atomic, so a snapshot is a set of recent values, not one
// instant.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/duration.h"
#include "types/statistics.h"

namespace streamer {

using Statistics = types::AcquisitionStatistics;

class StatisticsCounters {
 public:
  Statistics Snapshot() const {
    auto read = [](const std::atomic<std::int64_t>& counter) { return counter.load(std::memory_order_relaxed); };
    return {
        .SeriesStarted = read(seriesStarted),
        .SeriesCompleted = read(seriesCompleted),
        .SeriesStopped = read(seriesStopped),
        .SeriesFailed = read(seriesFailed),
        .Events = read(events),
        .BatchesSent = read(batchesSent),
        .BytesSent = read(bytesSent),
        .SendFailures = read(sendFailures),
        .DeviceReadFailures = read(deviceReadFailures),
        .EventsNotDelivered = read(eventsNotDelivered),
        .LastBatchEvents = read(lastBatchEvents),
        .LastBatchBytes = read(lastBatchBytes),
        .LastBatchDuration = base::Duration(read(lastBatchNanoseconds)),
        .WaitingEvents = read(waitingEvents),
        .WaitingBatches = read(waitingBatches),
        .WaitingBytes = read(waitingBytes),
        .OldestWaitingAge = ageOf(read(oldestWaiting)),
    };
  }

  static void add(std::atomic<std::int64_t>& counter, std::int64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  static void set(std::atomic<std::int64_t>& value, std::int64_t n) { value.store(n, std::memory_order_relaxed); }

  std::atomic<std::int64_t> seriesStarted{0};
  std::atomic<std::int64_t> seriesCompleted{0};
  std::atomic<std::int64_t> seriesStopped{0};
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
  // What waits between the reading and the sending thread of the running series (handover.h).
  std::atomic<std::int64_t> waitingEvents{0};
  std::atomic<std::int64_t> waitingBatches{0};
  std::atomic<std::int64_t> waitingBytes{0};
  // The steady clock's count when the oldest event not yet sent was read; 0 when none waits.
  std::atomic<std::int64_t> oldestWaiting{0};

 private:
  static base::Duration ageOf(std::int64_t since) {
    if (since == 0) return base::Duration{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::max(base::Duration{0},
                    std::chrono::duration_cast<base::Duration>(now - std::chrono::steady_clock::duration(since)));
  }
};

}  // namespace streamer
