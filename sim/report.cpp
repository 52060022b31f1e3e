/*
 * Turns the counters of a measurement into one flat JSON object and appends it as a line to the
 * report file. The file is opened and closed for each report, so no handle stays open between
 * measurements.
 */
#include "report.h"

#include <cstdio>
#include <memory>

namespace sim {

// Values go in as given, without quotes or escaping. That suits numbers and true or false; a text
// value would need both.
std::string MeasurementReport::json() const {
  std::string s = "{";
  auto field = [&s](const char* key, const std::string& value) {
    // The opening brace alone makes the size 1, so the first field gets no comma.
    if (s.size() > 1) s += ',';
    s += '"';
    s += key;
    s += "\":";
    s += value;
  };
  field("measurement", std::to_string(measurement));
  field("exposure_ms", std::to_string(exposureMs));
  field("measured_ns", std::to_string(measuredNs));
  field("interrupted", interrupted ? "true" : "false");
  field("events", std::to_string(made.events));
  field("millisecond_markers", std::to_string(made.markers));
  field("statistics_dividers", std::to_string(made.statisticsDividers));
  field("measurement_dividers", std::to_string(made.measurementDividers));
  field("words", std::to_string(made.total()));
  field("words_read", std::to_string(wordsRead));
  field("words_dropped", std::to_string(wordsDropped));
  field("words_dropped_full", std::to_string(wordsDroppedFull));
  field("held_ns", std::to_string(heldNs));
  field("backlog_at_end", std::to_string(backlogAtEnd));
  field("peak_backlog", std::to_string(peakBacklog));
  s += '}';
  return s;
}

bool appendReport(const std::string& path, const MeasurementReport& report) {
  // Mode "a" creates a missing file but not a missing folder. The deleter closes the file on each
  // return after a successful open.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "a"), &std::fclose);
  if (!file) return false;
  const std::string line = report.json() + '\n';
  // One write per line, so concurrent writers in other processes do not interleave lines.
  return std::fwrite(line.data(), 1, line.size(), file.get()) == line.size() && std::fflush(file.get()) == 0;
}

}  // namespace sim
