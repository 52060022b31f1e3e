#pragma once
// Pieces of a Prometheus scrape shared by the service's /metrics and the receiver's: one sample,
// a family of one sample, and the process' own figures (process_metrics.h) as families.

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <vector>

#include "base/error.h"

namespace httpserver {

prometheus::ClientMetric sample(prometheus::MetricType type, double value,
                                std::vector<prometheus::ClientMetric::Label> labels = {});
prometheus::MetricFamily single(const char* name, const char* help, prometheus::MetricType type, double value,
                                std::vector<prometheus::ClientMetric::Label> labels = {});

// Appends the process_* families; fails, appending none, where /proc cannot be read.
base::Status addProcessFamilies(std::vector<prometheus::MetricFamily>& families);

}  // namespace httpserver
