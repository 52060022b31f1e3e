#pragma once
// The control interface's metrics: the application's acquisition counters, read at each scrape,
// and the requests the routes answered, counted as they are answered; both written in the
// Prometheus text format.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "types/state.h"

namespace prometheus {
class Counter;
template <typename T>
class Family;
class Registry;
}  // namespace prometheus

namespace httpserver {

// Totals since the process started, except the last batch's figures.
struct AcquisitionStatistics {
  std::int64_t SeriesStarted = 0;
  std::int64_t SeriesCompleted = 0;
  std::int64_t SeriesFailed = 0;
  std::int64_t Events = 0;
  std::int64_t BatchesSent = 0;
  std::int64_t BytesSent = 0;
  std::int64_t SendFailures = 0;
  std::int64_t DeviceReadFailures = 0;
  std::int64_t EventsNotDelivered = 0;
  std::int64_t LastBatchEvents = 0;
  std::int64_t LastBatchBytes = 0;
  base::Duration LastBatchDuration{0};
};

// Gives the counters without waiting on the application's lock, so that a scrape never waits for
// a running start or stop.
class metricsSource {
 public:
  virtual ~metricsSource() = default;
  virtual AcquisitionStatistics Statistics() const = 0;
};

// Requests answered, by route pattern and status. The labels come from the route table and the
// statuses the server writes, never from the request, so a client cannot grow the label set.
// Safe to use from every I/O thread at once.
class RequestCounter {
 public:
  RequestCounter();
  ~RequestCounter();
  RequestCounter(const RequestCounter&) = delete;
  RequestCounter& operator=(const RequestCounter&) = delete;

  void count(std::string_view route, unsigned status) noexcept;

  // Requests that could not be counted (the counter itself failed to grow).
  std::int64_t lost() const noexcept;

  const prometheus::Registry& registry() const { return *registry_; }

 private:
  std::unique_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* requests_;  // owned by registry_
  std::atomic<std::int64_t> lost_{0};
};

// The whole scrape body. `statistics` is absent where the application gives no counters; the
// state, receivers and requests are written in any case.
base::Result<std::string> renderMetrics(const types::State& state,
                                        const std::optional<AcquisitionStatistics>& statistics,
                                        const RequestCounter& requests);

}  // namespace httpserver
