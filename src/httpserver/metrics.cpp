#include "httpserver/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace httpserver {
namespace {

constexpr std::array kStateKeys = {types::StateKey::READY, types::StateKey::ACQUIRING, types::StateKey::ERROR};

void counter(prometheus::Registry& registry, const std::string& name, const std::string& help, std::int64_t value) {
  prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({}).Increment(static_cast<double>(value));
}

void gauge(prometheus::Registry& registry, const std::string& name, const std::string& help, double value) {
  prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({}).Set(value);
}

// The application's figures change between scrapes in ways a registry's counters cannot follow
// (they only grow by increments), so each scrape writes them into a registry of its own.
void addAcquisition(prometheus::Registry& registry, const types::State& state,
                    const std::optional<AcquisitionStatistics>& statistics) {
  auto& states = prometheus::BuildGauge()
                     .Name("morv_state")
                     .Help("1 for the state the service is in, 0 for the others.")
                     .Register(registry);
  for (const types::StateKey key : kStateKeys) {
    states.Add({{"state", std::string(types::toString(key))}}).Set(key == state.Key ? 1 : 0);
  }
  gauge(registry, "morv_connected_receivers", "Stream receivers connected to the data port.",
        static_cast<double>(state.ConnectedClients));
  if (!statistics) return;
  const AcquisitionStatistics& s = *statistics;
  counter(registry, "morv_series_started_total", "Series started.", s.SeriesStarted);
  counter(registry, "morv_series_completed_total", "Series that ended in READY.", s.SeriesCompleted);
  counter(registry, "morv_series_failed_total", "Series that ended in ERROR.", s.SeriesFailed);
  counter(registry, "morv_events_total", "Events decoded from the device's words.", s.Events);
  counter(registry, "morv_batches_sent_total", "Batch messages sent.", s.BatchesSent);
  counter(registry, "morv_bytes_sent_total", "Bytes of the batch messages sent, both parts.", s.BytesSent);
  counter(registry, "morv_send_failures_total", "Batch and series-end messages that did not go out.", s.SendFailures);
  counter(registry, "morv_device_read_failures_total", "Device reads that failed other than by the time-out.",
          s.DeviceReadFailures);
  counter(registry, "morv_events_not_delivered_total", "Events read from the device that no receiver got.",
          s.EventsNotDelivered);
  gauge(registry, "morv_last_batch_events", "Events in the last batch sent.", static_cast<double>(s.LastBatchEvents));
  gauge(registry, "morv_last_batch_bytes", "Bytes of the last batch sent.", static_cast<double>(s.LastBatchBytes));
  gauge(registry, "morv_last_batch_duration_seconds", "How long sending the last batch took.",
        std::chrono::duration<double>(s.LastBatchDuration).count());
}

}  // namespace

RequestCounter::RequestCounter()
    : registry_(std::make_unique<prometheus::Registry>()),
      requests_(&prometheus::BuildCounter()
                     .Name("morv_http_requests_total")
                     .Help("Requests answered by the control interface, by route and status.")
                     .Register(*registry_)) {}

RequestCounter::~RequestCounter() = default;

void RequestCounter::count(std::string_view route, unsigned status) noexcept {
  try {
    requests_->Add({{"route", std::string(route)}, {"status", std::to_string(status)}}).Increment();
  } catch (const std::exception& e) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    base::log("http: request to {} not counted: {}", route, e.what());
  }
}

std::int64_t RequestCounter::lost() const noexcept { return lost_.load(std::memory_order_relaxed); }

base::Result<std::string> renderMetrics(const types::State& state,
                                        const std::optional<AcquisitionStatistics>& statistics,
                                        const RequestCounter& requests) {
  try {
    prometheus::Registry scrape;
    addAcquisition(scrape, state, statistics);
    counter(scrape, "morv_http_requests_uncounted_total", "Requests that the request counter failed to count.",
            requests.lost());
    std::vector<prometheus::MetricFamily> families = scrape.Collect();
    for (auto& family : requests.registry().Collect()) families.push_back(std::move(family));
    return prometheus::TextSerializer().Serialize(families);
  } catch (const std::exception& e) {
    return base::fail(std::string("writing the metrics: ") + e.what());
  }
}

}  // namespace httpserver
