/*
 * Fills the prometheus-cpp data structs directly, without a registry: a sample carries its labels
 * and one value, a family wraps a single such sample, and the process figures become families
 * appended to the caller's vector.
 */
#include "httpserver/metric_families.h"

#include <utility>

#include "httpserver/process_metrics.h"

namespace httpserver {

using prometheus::MetricType;

prometheus::ClientMetric sample(MetricType type, double value, std::vector<prometheus::ClientMetric::Label> labels) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  // The struct has a separate slot for each metric type, and the serializer reads the one the
  // family's type names. Only Counter and Gauge fit here, as everything but Counter goes to the
  // gauge slot.
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return metric;
}

prometheus::MetricFamily single(const char* name, const char* help, MetricType type, double value,
                                std::vector<prometheus::ClientMetric::Label> labels) {
  // The type goes to both the family and its sample, so the slot filled matches the slot read.
  return {name, help, type, {sample(type, value, std::move(labels))}};
}

base::Status addProcessFamilies(std::vector<prometheus::MetricFamily>& families) {
  const auto process = readProcessFigures();
  // Leaves before the first push_back, so a failure keeps the caller's vector unchanged.
  if (!process) return std::unexpected(process.error());
  families.push_back(single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                            MetricType::Counter, process->cpuSeconds));
  families.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                            process->residentBytes));
  families.push_back(
      single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, process->openDescriptors));
  families.push_back(single("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                            process->maxDescriptors));
  families.push_back(single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                            MetricType::Gauge, process->startTimeSeconds));
  return {};
}

}  // namespace httpserver
