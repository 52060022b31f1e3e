/*
 * Turns a copy of the receive totals into a Prometheus text scrape and puts it in an HTTP
 * response. The metric families are built afresh for each call from absolute totals, with no
 * registry or counter kept here between scrapes. metricsReply calls renderMetrics, which gathers
 * the build, series and process families and serializes them; an exception on the way becomes an
 * error Result and then a 500 reply.
 */
#include "liveview/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <exception>
#include <utility>
#include <vector>

#include "httpcore/json_error.h"
#include "httpserver/metric_families.h"

namespace liveview {
namespace {

namespace http = boost::beast::http;
using prometheus::MetricType;

using httpserver::sample;
using httpserver::single;

// Prometheus samples are doubles, so a count is exact up to 2^53 and rounded beyond that.
double d(std::int64_t v) { return static_cast<double>(v); }

void addSeries(std::vector<prometheus::MetricFamily>& families, const ReceiveTotals& t) {
  // Filled before they go in: a reference into `families` would not outlast the next one added.
  prometheus::MetricFamily byOutcome{"morv_receive_series_total",
                                     "Series that ended, by outcome: complete, stopped (a stop request ended it, "
                                     "whole), failed, incomplete, cut_short.",
                                     MetricType::Counter,
                                     {}};
  prometheus::MetricFamily last{"morv_receive_last_series",
                                "1 for the outcome of the series that ended last, 0 for the others (all 0 before).",
                                MetricType::Gauge,
                                {}};
  // The index i ties three things together: the label kOutcomes[i], the count t.series[i] and the
  // value of t.lastOutcome. Reordering kOutcomes alone would put counts under the wrong label.
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    const std::string outcome(kOutcomes[i]);
    byOutcome.metric.push_back(sample(MetricType::Counter, d(t.series[i]), {{"outcome", outcome}}));
    // At most one sample is 1, and a lastOutcome equal to no index leaves them all 0. Each outcome
    // is written out even at 0, so its time series exists from the first scrape.
    last.metric.push_back(sample(MetricType::Gauge, t.lastOutcome == i ? 1 : 0, {{"outcome", outcome}}));
  }
  families.push_back(std::move(byOutcome));
  families.push_back(std::move(last));
  families.push_back(
      single("morv_receive_series_running", "1 while a series is open, else 0.", MetricType::Gauge, t.running ? 1 : 0));
  families.push_back(single("morv_receive_batches_total", "Batch messages of series taken, the open one's too.",
                            MetricType::Counter, d(t.batches)));
  families.push_back(single("morv_receive_events_total", "Events of series taken, the open one's too.",
                            MetricType::Counter, d(t.events)));
  families.push_back(single("morv_receive_stream_bytes_total", "Bytes of the series' messages taken, both parts.",
                            MetricType::Counter, d(t.streamBytes)));
  families.push_back(single("morv_receive_faults_total",
                            "Faults named on standard error: problems of series (the open one's so far), of the "
                            "stream outside any series, and files or images that were not made.",
                            MetricType::Counter, d(t.faults)));
  prometheus::MetricFamily written{
      "morv_receive_written_bytes_total",
      "Bytes of the files written, by output: series_file (HDF5, as closed), images (PNG), events_out.",
      MetricType::Counter,
      {}};
  // The braced list needs one common pair type, so the three byte counts must share a type; an
  // entry of another type would not compile.
  for (const auto& [output, bytes] : {std::pair{"series_file", t.seriesFileBytes}, std::pair{"images", t.imageBytes},
                                      std::pair{"events_out", t.eventsOutBytes}}) {
    written.metric.push_back(sample(MetricType::Counter, d(bytes), {{"output", output}}));
  }
  families.push_back(std::move(written));
}

}  // namespace

base::Result<std::string> renderMetrics(const ReceiveTotals& totals, std::string_view version) {
  // Building the families allocates and may throw as serializing may; catching here lets callers
  // deal with a Result alone.
  try {
    std::vector<prometheus::MetricFamily> families;
    families.push_back(single("morv_receive_build_info", "Always 1; the version of the running receiver in its label.",
                              MetricType::Gauge, 1, {{"version", std::string(version)}}));
    // The totals come before the process figures, whose result is dropped on purpose: families
    // already in the vector are serialized either way.
    addSeries(families, totals);
    // A process whose /proc cannot be read still answers the rest of the scrape.
    (void)httpserver::addProcessFamilies(families);
    return prometheus::TextSerializer().Serialize(families);
  } catch (const std::exception& e) {
    return base::fail(std::string("writing the metrics: ") + e.what());
  }
}

void metricsReply(httpcore::Response& res, const ReceiveTotals& totals, std::string_view version) {
  auto text = renderMetrics(totals, version);
  // The error reply leaves before the metrics content type is set, so a JSON body does not go out
  // labelled as a scrape.
  if (!text) {
    httpcore::jsonError(res, text.error().text(), http::status::internal_server_error);
    return;
  }
  // The version here is that of the Prometheus text format, not the receiver's, which travels in
  // the build_info label.
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The status is not touched on success: the response keeps the one it came with.
  res.body() = std::move(*text);
}

}  // namespace liveview
