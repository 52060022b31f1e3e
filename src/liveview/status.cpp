/*
 * Makes the live view's status from a series summary and writes it as the JSON the page polls.
 * liveStatus() takes a snapshot with the moment it was taken; statusJson() later brings the
 * elapsed time up to the moment of the request. The lists of problems are cut to kMaxLiveProblems
 * on the way in, so a reply stays short however many there are.
 */
#include "liveview/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/json_writer.h"

namespace liveview {
namespace {

void strings(base::JsonWriter& w, const std::vector<std::string>& texts) {
  w.beginArray();
  for (const auto& t : texts) w.string(t);
  w.endArray();
}

// Seconds with a millisecond's precision; a JSON number for any finite value.
std::string number(double v) { return std::isfinite(v) ? fmt::format("{:.3f}", v) : "0"; }

}  // namespace

std::string_view stateName(SeriesState state) {
  switch (state) {
    case SeriesState::kWaiting:
      return "waiting";
    case SeriesState::kRunning:
      return "running";
    case SeriesState::kComplete:
      return "complete";
    case SeriesState::kIncomplete:
      return "incomplete";
    case SeriesState::kCutShort:
      return "cut short";
  }
  // Reached only by a value outside the enumerators; without a default the compiler can warn about
  // a state left out above.
  return "waiting";
}

LiveStatus liveStatus(const streamclient::SeriesSummary& series, bool running, double seconds,
                      streamclient::Clock::time_point at, const std::vector<std::string>& strayProblems) {
  LiveStatus s;
  // The order decides: a running series is shown as running even with problems, and one cut short
  // is never called complete.
  s.state = running             ? SeriesState::kRunning
            : series.cutShort   ? SeriesState::kCutShort
            : series.complete() ? SeriesState::kComplete
                                : SeriesState::kIncomplete;
  s.seriesID = series.seriesID;
  s.filename = series.filename;
  s.exposureNanoseconds = series.exposureNanoseconds;
  s.batches = series.batches;
  s.events = series.events;
  s.seconds = seconds;
  s.at = at;
  const auto& p = series.problems;
  // The first problems of the series are kept, with the full count beside them, so the page can
  // say how many more there are. Of the stray ones below the latest are kept.
  s.problems.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min(p.size(), kMaxLiveProblems)));
  s.problemCount = static_cast<std::int64_t>(p.size());
  s.strayProblems = latestProblems(strayProblems);
  return s;
}

std::vector<std::string> latestProblems(const std::vector<std::string>& problems) {
  const auto n = std::min(problems.size(), kMaxLiveProblems);
  return {problems.end() - static_cast<std::ptrdiff_t>(n), problems.end()};
}

std::string statusJson(const LiveStatus& s, streamclient::Clock::time_point now, const std::optional<HitPlot>& plot) {
  double elapsed = s.seconds;
  // Only a running series goes on ageing: published at 2 s and asked for 0.5 s later, it shows
  // 2.500. The comparison keeps a status published just after `now` was taken from setting the
  // time back.
  if (s.state == SeriesState::kRunning && now > s.at) elapsed += std::chrono::duration<double>(now - s.at).count();
  // Over the snapshot's seconds, not `elapsed`, since the events were counted then: 1000 events in
  // 2 s stay 500 per second between two batches. Zero seconds give 0 instead of a division by
  // zero.
  const double rate = s.seconds > 0 ? static_cast<double>(s.events) / s.seconds : 0;
  std::string out;
  base::JsonWriter w(out);
  w.beginObject();
  w.key("series_id").integer(s.seriesID);
  w.key("state").string(stateName(s.state));
  w.key("batches").integer(s.batches);
  w.key("events").integer(s.events);
  w.key("events_per_second").integer(static_cast<std::int64_t>(std::llround(rate)));
  w.key("elapsed_seconds").raw(number(elapsed));
  // Whole milliseconds, the rest cut off: 1999999 ns give 1.
  w.key("exposure_ms").integer(s.exposureNanoseconds / 1'000'000);
  w.key("filename").string(s.filename);
  w.key("problem_count").integer(s.problemCount);
  w.key("problems");
  strings(w, s.problems);
  w.key("stray_problems");
  strings(w, s.strayProblems);
  w.key("hit_plot");
  // The key is written either way; null tells the page that there is no plot to map the pointer
  // to.
  if (plot) {
    w.beginObject();
    w.key("left").integer(plot->rect.left);
    w.key("top").integer(plot->rect.top);
    w.key("width").integer(plot->rect.width);
    w.key("height").integer(plot->rect.height);
    w.key("x_range").raw(fmt::format("{:.0f}", plot->xRange));
    w.key("y_range").raw(fmt::format("{:.0f}", plot->yRange));
    w.endObject();
  } else {
    w.raw("null");
  }
  w.endObject();
  out.push_back('\n');
  return out;
}

}  // namespace liveview
