#pragma once
// The acquisition's counters as the service reports them: totals since the process started,
// except the last batch's figures.

#include <cstdint>

#include "base/duration.h"

namespace types {

struct AcquisitionStatistics {
  std::int64_t SeriesStarted = 0;
  // How the series ended, one count each: ran its course into READY, ended by a stop request into
  // READY, or ended in ERROR (whether it ran its course, was stopped or failed on its own).
  std::int64_t SeriesCompleted = 0;
  std::int64_t SeriesStopped = 0;
  std::int64_t SeriesFailed = 0;
  std::int64_t Events = 0;  // read from the device
  std::int64_t BatchesSent = 0;
  std::int64_t BytesSent = 0;           // both parts of every batch message sent
  std::int64_t SendFailures = 0;        // batch and series-end messages that did not go out
  std::int64_t DeviceReadFailures = 0;  // reads that failed other than by the time-out
  std::int64_t EventsNotDelivered = 0;  // read from the device, and no receiver got them
  std::int64_t LastBatchEvents = 0;
  std::int64_t LastBatchBytes = 0;
  base::Duration LastBatchDuration{0};  // how long the last batch's send took
  // Read from the device and not yet sent: events and ended batch periods waiting, the memory
  // they take, and how long ago the oldest event not yet sent was read (0 when none waits).
  std::int64_t WaitingEvents = 0;
  std::int64_t WaitingBatches = 0;
  std::int64_t WaitingBytes = 0;
  base::Duration OldestWaitingAge{0};
};

}  // namespace types
