#pragma once
// morv-receive's /metrics on the live port: Prometheus' text format 0.0.4, rendered at each
// scrape from the totals the receiving thread last published to the feed (totals.h), and the
// process' own figures (process_*, read from /proc/self then). No thread of its own: it is
// answered on the live view's HTTP threads.
//
//   morv_receive_series_total{outcome="complete"} 3
//   morv_receive_last_series{outcome="complete"} 1
//   morv_receive_faults_total 0

#include <string>
#include <string_view>

#include "base/error.h"
#include "httpcore/handler.h"
#include "liveview/totals.h"

namespace liveview {

// The text of a scrape; `version` goes into morv_receive_build_info.
base::Result<std::string> renderMetrics(const ReceiveTotals& totals, std::string_view version);

// The reply to a scrape: the text, or a 500 with a JSON body where it could not be written.
void metricsReply(httpcore::Response& res, const ReceiveTotals& totals, std::string_view version);

}  // namespace liveview
