/*
 * Turns the service's state, its acquisition statistics and its request and refusal counts into
 * the text of one scrape. Two kinds of figures meet here: most families are built afresh for each
 * scrape from values passed in or loaded from atomics, while the requests by route and status
 * accumulate in a prometheus registry between scrapes. renderMetrics gathers both into one vector
 * and serializes it in that order. Neither a request that cannot be counted nor process figures
 * that cannot be read stop a reply: the first raises a lost count, the second is logged and left
 * out.
 */
#include "httpserver/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "httpserver/metric_families.h"

namespace httpserver {
namespace {

// The states that get a sample each. A state absent from this list would show as 0 on every
// sample, with nothing in the scrape to tell which one it is.
constexpr std::array kStateKeys = {types::StateKey::READY, types::StateKey::ACQUIRING, types::StateKey::ERROR};

using prometheus::MetricType;

// Every figure of the acquisition: its name, help, type and where its value comes from. The
// figures change between scrapes in ways a registry's counters cannot follow (they only grow by
// increments), so each scrape writes them as they are.
struct Figure {
  const char* name;
  const char* help;
  MetricType type;
  // A plain function pointer, so that the table below can be constexpr. The function returns the
  // unit the metric's name ends in, such as seconds.
  double (*value)(const AcquisitionStatistics&);
};

// The member pointer is a template argument, so each instantiation is an ordinary function that
// fits Figure::value. Counts become doubles, which hold whole numbers exactly up to 2^53; larger
// ones may be rounded.
template <auto Member>
double valueOf(const AcquisitionStatistics& s) {
  return static_cast<double>(s.*Member);
}

// A duration counted in double keeps the fraction of a second: 250 ms gives 0.25, where whole
// seconds would give 0.
double lastBatchSeconds(const AcquisitionStatistics& s) {
  return std::chrono::duration<double>(s.LastBatchDuration).count();
}

// Same conversion as for the last batch: an age of 8500 ms gives 8.5.
double oldestWaitingSeconds(const AcquisitionStatistics& s) {
  return std::chrono::duration<double>(s.OldestWaitingAge).count();
}

using S = AcquisitionStatistics;
// A new figure needs only an entry here, since addAcquisition walks the table and writes the
// families in this order.
constexpr std::array kFigures = {
    Figure{"morv_series_started_total", "Series started.", MetricType::Counter, valueOf<&S::SeriesStarted>},
    Figure{"morv_series_completed_total", "Series that ran their course and ended in READY.", MetricType::Counter,
           valueOf<&S::SeriesCompleted>},
    Figure{"morv_series_stopped_total", "Series that a stop request ended, in READY.", MetricType::Counter,
           valueOf<&S::SeriesStopped>},
    Figure{"morv_series_failed_total", "Series that ended in ERROR, stopped or not.", MetricType::Counter,
           valueOf<&S::SeriesFailed>},
    Figure{"morv_events_total", "Events read from the device.", MetricType::Counter, valueOf<&S::Events>},
    Figure{"morv_batches_sent_total", "Batch messages sent.", MetricType::Counter, valueOf<&S::BatchesSent>},
    Figure{"morv_bytes_sent_total", "Bytes of the batch messages sent, both parts.", MetricType::Counter,
           valueOf<&S::BytesSent>},
    Figure{"morv_send_failures_total", "Batch and series-end messages that did not go out.", MetricType::Counter,
           valueOf<&S::SendFailures>},
    Figure{"morv_device_read_failures_total", "Device reads that failed other than by the time-out.",
           MetricType::Counter, valueOf<&S::DeviceReadFailures>},
    Figure{"morv_events_not_delivered_total", "Events read from the device that no receiver got.", MetricType::Counter,
           valueOf<&S::EventsNotDelivered>},
    Figure{"morv_last_batch_events", "Events in the last batch sent.", MetricType::Gauge, valueOf<&S::LastBatchEvents>},
    Figure{"morv_last_batch_bytes", "Bytes of the last batch sent.", MetricType::Gauge, valueOf<&S::LastBatchBytes>},
    Figure{"morv_last_batch_duration_seconds", "How long sending the last batch took.", MetricType::Gauge,
           lastBatchSeconds},
    Figure{"morv_stream_waiting_events", "Events read from the device that wait to be sent.", MetricType::Gauge,
           valueOf<&S::WaitingEvents>},
    Figure{"morv_stream_waiting_batches", "Batch periods read from the device that wait to be sent.", MetricType::Gauge,
           valueOf<&S::WaitingBatches>},
    Figure{"morv_stream_waiting_bytes", "Memory taken by the words that wait to be sent.", MetricType::Gauge,
           valueOf<&S::WaitingBytes>},
    Figure{"morv_stream_lag_seconds", "How long ago the oldest event not yet sent was read; 0 when none waits.",
           MetricType::Gauge, oldestWaitingSeconds},
};

// State and receivers come first because they are known in any case; the table's figures follow
// only when statistics are given.
void addAcquisition(std::vector<prometheus::MetricFamily>& families, const types::State& state,
                    const std::optional<AcquisitionStatistics>& statistics) {
  // This reference is good only until the vector grows again, so the samples must be filled in
  // before the next push_back.
  prometheus::MetricFamily& states = families.emplace_back(prometheus::MetricFamily{
      "morv_state", "1 for the state the service is in, 0 for the others.", MetricType::Gauge, {}});
  // Writes a sample for every state, so that a series drops to 0 rather than vanishing when the
  // state changes. While ACQUIRING, the samples read READY 0, ACQUIRING 1, ERROR 0.
  for (const types::StateKey key : kStateKeys) {
    states.metric.push_back(
        sample(MetricType::Gauge, key == state.Key ? 1 : 0, {{"state", std::string(types::toString(key))}}));
  }
  families.push_back(single("morv_connected_receivers", "Stream receivers connected to the data port.",
                            MetricType::Gauge, static_cast<double>(state.ConnectedClients)));
  // Leaves the acquisition families out altogether; zeros would look like real counts.
  if (!statistics) return;
  for (const Figure& figure : kFigures) {
    families.push_back(single(figure.name, figure.help, figure.type, figure.value(*statistics)));
  }
}

void addProcess(std::vector<prometheus::MetricFamily>& families) {
  // A process whose /proc cannot be read still answers the rest of the scrape.
  if (auto added = addProcessFamilies(families); !added) {
    base::log("http: no process figures in the metrics: {}", added.error().text());
  }
}

}  // namespace

// The registry must exist before the family is registered in it, which holds because registry_ is
// declared before requests_. Register returns a reference to a family the registry owns, so the
// pointer stays good as long as registry_ does.
RequestCounter::RequestCounter()
    : registry_(std::make_unique<prometheus::Registry>()),
      requests_(&prometheus::BuildCounter()
                     .Name("morv_http_requests_total")
                     .Help("Requests answered by the control interface, by route and status.")
                     .Register(*registry_)) {}

// Defined here because the header only forward-declares Registry, and unique_ptr needs the
// complete type to delete it.
RequestCounter::~RequestCounter() = default;

// Being noexcept, it must catch what building the labels or adding a counter may throw, such as a
// failed allocation; an escaping exception would end the process.
void RequestCounter::count(std::string_view route, unsigned status) noexcept {
  try {
    // Add returns the existing counter when the label set is already known and creates it
    // otherwise. Two requests to /v1/state answered with 200 thus share one counter, which then
    // stands at 2, and a 404 there starts another.
    requests_->Add({{"route", std::string(route)}, {"status", std::to_string(status)}}).Increment();
  } catch (const std::exception& e) {
    // Relaxed order is enough: the number stands alone and no other data is published through it.
    lost_.fetch_add(1, std::memory_order_relaxed);
    base::log("http: request to {} not counted: {}", route, e.what());
  }
}

std::int64_t RequestCounter::lost() const noexcept { return lost_.load(std::memory_order_relaxed); }

// Runs on the calling thread and loads each counter separately, so under load the figures of one
// scrape may stem from slightly different moments.
base::Result<std::string> renderMetrics(const types::State& state,
                                        const std::optional<AcquisitionStatistics>& statistics,
                                        const RequestCounter& requests, const Refusals& refusals,
                                        std::string_view version) {
  try {
    std::vector<prometheus::MetricFamily> families;
    families.push_back({"morv_build_info",
                        "Always 1; the version of the running service in its label.",
                        MetricType::Gauge,
                        {sample(MetricType::Gauge, 1, {{"version", std::string(version)}})}});
    addAcquisition(families, state, statistics);
    // Makes visible how far the request counts below may fall short: each failed count adds one
    // here.
    families.push_back(single("morv_http_requests_uncounted_total",
                              "Requests that the request counter failed to count.", MetricType::Counter,
                              static_cast<double>(requests.lost())));
    families.push_back(single("morv_http_connections_closed_for_room_total",
                              "Connections closed at the connection cap to make room for a newcomer: those that "
                              "had gone longest without completing a request.",
                              MetricType::Counter, static_cast<double>(refusals.connections.closedForRoom.load())));
    families.push_back(single("morv_http_connections_refused_total", "Connections turned away at the connection cap.",
                              MetricType::Counter, static_cast<double>(refusals.connections.refused.load())));
    families.push_back(single("morv_http_cross_origin_refused_total",
                              "Requests refused because a web page of another origin sent them.", MetricType::Counter,
                              static_cast<double>(refusals.crossOrigin.load())));
    // Collect returns a vector of its own, so its families can be moved out without touching the
    // registry's counters. A family that has no samples yet is not in it.
    for (auto& family : requests.registry().Collect()) families.push_back(std::move(family));
    addProcess(families);
    return prometheus::TextSerializer().Serialize(families);
  } catch (const std::exception& e) {
    // Running out of memory while building or serializing, for instance, reaches the caller as an
    // error Result and not as an exception.
    return base::fail(std::string("writing the metrics: ") + e.what());
  }
}

}  // namespace httpserver
