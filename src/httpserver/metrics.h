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

#include "base/error.h"
#include "httpcore/limits.h"
#include "types/state.h"
#include "types/statistics.h"

namespace prometheus {
class Counter;
template <typename T>
class Family;
class Registry;
}  // namespace prometheus

namespace httpserver {

using AcquisitionStatistics = types::AcquisitionStatistics;

// Gives the counters without waiting for the application's control operations, so that a scrape
// never waits for a running start or stop.
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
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

// What the control interface turned away before any route answered, counting up; read from any
// thread.
struct Refusals {
  httpcore::ConnectionCounters connections;
  std::atomic<std::uint64_t> crossOrigin{0};  // requests a web page of another origin sent
};

// The whole scrape body. `statistics` is absent where the application gives no counters; the
// build's version, state, receivers, requests, refusals and the process' own figures are written
// in any case.
base::Result<std::string> renderMetrics(const types::State& state,
                                        const std::optional<AcquisitionStatistics>& statistics,
                                        const RequestCounter& requests, const Refusals& refusals,
                                        std::string_view version);

}  // namespace httpserver
