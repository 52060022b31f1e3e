/*
 * Adds up series for the metrics: a series that ended goes into the totals for good through ended,
 * which files it under the index from outcomeOf, while withOpen adds an open one to a copy only.
 */
#include "liveview/totals.h"

#include <algorithm>

namespace liveview {

std::size_t outcomeOf(const streamclient::SeriesSummary& series) {
  std::string_view word = streamclient::summaryWord(series);
  // The label form has no space, so this word must change before the search.
  if (word == "cut short") word = "cut_short";
  const auto* found = std::find(kOutcomes.begin(), kOutcomes.end(), word);
  // Every word has its outcome (tested); an unknown one would count as a series not whole.
  if (found == kOutcomes.end()) found = std::find(kOutcomes.begin(), kOutcomes.end(), "incomplete");
  return static_cast<std::size_t>(found - kOutcomes.begin());
}

void ReceiveTotals::ended(const streamclient::SeriesSummary& s) {
  const std::size_t outcome = outcomeOf(s);
  ++series[outcome];
  lastOutcome = outcome;
  batches += s.batches;
  events += s.events;
  streamBytes += s.bytes;
  faults += s.problemCount();
}

ReceiveTotals ReceiveTotals::withOpen(const streamclient::SeriesSummary& open) const {
  // Working on a copy keeps the open series from counting twice once it ends.
  ReceiveTotals t = *this;
  t.running = true;
  t.batches += open.batches;
  t.events += open.events;
  t.streamBytes += open.bytes;
  t.faults += open.problemCount();
  return t;
}

}  // namespace liveview
