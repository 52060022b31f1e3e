/*
 * Turns the callbacks of the stream's assembler into console lines, product input, event lines and
 * live figures. For a batch, batchBegins settles who wants the data, batchPart passes each part on
 * to them, and batchEnds reports what the products read; messageTaken then flushes and publishes.
 * Ended series are summed in ended_, and totals() adds the open one on top without storing it.
 * faulty_ and outputFailed_ are only ever set, so one fault marks the rest of the run.
 */
#include "morv-receive/receiver.h"

#include <algorithm>
#include <cstdio>

#include "liveview/status.h"
#include "morv-receive/progress.h"

namespace receive {

using streamclient::Clock;
using streamclient::SeriesSummary;

bool report(const std::vector<ProductLine>& lines) {
  bool fault = false;
  for (const auto& line : lines) {
    std::puts(line.text.c_str());
    if (line.fault) std::fprintf(stderr, "morv-receive: %s\n", line.text.c_str());
    fault = fault || line.fault;
  }
  // Standard output is buffered in blocks when it is not a terminal; the flush lets the lines
  // appear now.
  std::fflush(stdout);
  return fault;
}

namespace {

std::int64_t faultsIn(const std::vector<ProductLine>& lines) {
  return std::count_if(lines.begin(), lines.end(), [](const ProductLine& line) { return line.fault; });
}

}  // namespace

void Receiver::seriesStarted(const SeriesSummary& series) {
  lastMillisecond_.reset();
  const auto lines = products_.start(series);
  ended_.faults += faultsIn(lines);
  // report() stands on the left because || would skip it, and so print nothing, once faulty_ is
  // true.
  faulty_ = report(lines) || faulty_;
}

// A batch outside any series is kept from the products and from lastMillisecond_, yet the result
// is still true with an events file, so its events are written there.
bool Receiver::batchBegins(bool ofOpenSeries) {
  toProducts_ = ofOpenSeries && products_.open();
  if (toProducts_) {
    products_.beginBatch();
    // The parser hands on full slices while the data part arrives, not only at its end.
    readBeforeBatch_ = products_.eventsRead();
  }
  ofOpenSeries_ = ofOpenSeries;
  // The progress line wants the last event's counter, which costs a look at each part's end.
  return toProducts_ || eventsFile_ != nullptr || (progress_ && ofOpenSeries);
}

void Receiver::batchPart(std::string_view part, bool first) {
  if (ofOpenSeries_) {
    if (const auto ms = lastMillisecondCounter(part)) lastMillisecond_ = ms;
  }
  if (toProducts_) products_.batchPart(part);
  if (eventsFile_ != nullptr) {
    streamclient::forEachEvent(part, first, [&](std::string_view event) { eventsFile_->line(event); });
  }
}

streamclient::BatchRead Receiver::batchEnds(std::int64_t carried) {
  ofOpenSeries_ = false;
  (void)carried;  // the products count the events themselves (countsEvents)
  if (!toProducts_) return {};
  toProducts_ = false;
  // This comes before eventsRead() is asked again, so that events read only at the batch's end are
  // in the difference: 500 before and 620 after make 120.
  auto fault = products_.endBatch(std::nullopt);
  return {products_.eventsRead() - readBeforeBatch_, std::move(fault), products_.carried()};
}

void Receiver::messageTaken(bool batch, Clock::time_point now) {
  // Flushing first lets the published figures include a series that a failed write has just cut
  // short.
  if (batch) flushEvents();
  publish(now);
}

liveview::ReceiveTotals Receiver::totals() const {
  const auto& checker = assembler_.checker();
  const auto& open = checker.current();
  auto t = open ? ended_.withOpen(*open) : ended_;
  // Stray problems are added here from the checker's own figures, listed and unlisted, so
  // strayProblem() must not add them to ended_.faults as well.
  t.faults += static_cast<std::int64_t>(checker.strayProblems().size()) + checker.unlistedStrayProblems();
  const auto written = products_.written();
  t.seriesFileBytes = written.seriesFiles;
  t.imageBytes = written.images;
  t.eventsOutBytes = eventsFile_ != nullptr ? eventsFile_->written() : 0;
  return t;
}

void Receiver::publish(Clock::time_point now, const SeriesSummary* ended) {
  if (live_ == nullptr) return;
  live_->publishTotals(totals());
  const auto& checker = assembler_.checker();
  if (const auto& open = checker.current()) {
    live_->publishStatus(liveview::liveStatus(*open, true, checker.elapsed(now), now, checker.strayProblems()));
  } else if (ended != nullptr) {
    live_->publishStatus(liveview::liveStatus(*ended, false, ended->seconds, now, checker.strayProblems()));
  } else if (!checker.strayProblems().empty()) {
    // With no series to show, the last published status is kept and only its stray problems are
    // replaced.
    auto status = live_->status();
    status.strayProblems = liveview::latestProblems(checker.strayProblems());
    live_->publishStatus(std::move(status));
  }
}

void Receiver::flushEvents() {
  if (eventsFile_ == nullptr || outputFailed_) return;
  const auto flushed = eventsFile_->flush();
  if (flushed) return;
  // Set once and checked on entry, so no flush is tried after a failed one.
  outputFailed_ = true;
  // An open series carries the failure as its own problem. Without one, nothing else would name or
  // count it, so that is done here.
  if (!assembler_.cutShort("cut short: " + flushed.error().text())) {
    std::fprintf(stderr, "morv-receive: %s\n", flushed.error().text().c_str());
    faulty_ = true;
    ++ended_.faults;
  }
}

void Receiver::closeProgress(const SeriesSummary& series) {
  // The carriage return and the erase sequence clear the whole line, so a shorter text leaves no
  // tail of the old one.
  if (progress_) std::fputs("\r\033[K", stdout);
  for (const auto& p : series.problems) {
    std::fprintf(stderr, "morv-receive: series %lld: %s\n", static_cast<long long>(series.seriesID), p.c_str());
  }
}

void Receiver::seriesEnded(const SeriesSummary& done) {
  closeProgress(done);
  // A series the service failed is no whole series, even where all it sent arrived.
  faulty_ = faulty_ || !done.complete() || streamclient::summaryWord(done) == "failed";
  std::puts(streamclient::summaryLine(done).c_str());
  // Accounted before publishing, so that the totals sent out include this series and its product
  // faults.
  account(done, products_.end(done));
  ++seriesDone_;
  publish(Clock::now(), &done);
}

void Receiver::account(const SeriesSummary& done, const std::vector<ProductLine>& lines) {
  ended_.ended(done);
  ended_.faults += faultsIn(lines);
  faulty_ = report(lines) || faulty_;
}

void Receiver::stop() {
  assembler_.abandonMessage();
  // Flushed before the assembler is stopped, while a write failure can still be put down to the
  // open series.
  flushEvents();
  const auto open = assembler_.stop();
  if (const auto more = assembler_.checker().unlistedStrayProblems(); more > 0) {
    std::fprintf(stderr, "morv-receive: and %lld more problems outside any series\n", static_cast<long long>(more));
  }
  if (!open) return;
  closeProgress(*open);
  // Unlike in seriesEnded(), being incomplete is not enough here: only problems make a stopped
  // series a fault, and it is not added to seriesDone_.
  faulty_ = faulty_ || !open->problems.empty();
  std::puts(streamclient::summaryLine(*open).c_str());
  account(*open, products_.end(*open));
  publish(Clock::now(), &*open);
}

void Receiver::strayProblem(const std::string& problem) {
  std::fprintf(stderr, "morv-receive: %s\n", problem.c_str());
  faulty_ = true;
}

}  // namespace receive
