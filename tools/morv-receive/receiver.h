#pragma once
// What morv-receive makes of the series in the stream: a progress line and a summary per series
// on the console, each fault named once on standard error; each batch of the open series read
// into the products (files, pictures) and every event written to -events-out while it arrives;
// the figures published to the live view after every message, with the totals since the start
// for its /metrics (liveview/totals.h). It owns the stream's assembler, which a StreamClient
// feeds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liveview/feed.h"
#include "morv-receive/events_out.h"
#include "morv-receive/series_products.h"
#include "streamclient/series_assembler.h"
#include "streamclient/series_sink.h"

namespace receive {

class Receiver : public streamclient::SeriesSink {
 public:
  // `eventsFile`: where every event goes as one JSON line, or null; should writing it fail, the
  // open series is cut short and outputFailed() tells the caller to stop. `progress`: a progress
  // line is shown on standard output, to be cleared before a summary. `live`: where the figures
  // go after every message, for the live view, or null.
  Receiver(SeriesProducts& products, EventsOut* eventsFile, bool progress, liveview::LiveFeed* live = nullptr)
      : products_(products), eventsFile_(eventsFile), progress_(progress), live_(live) {}

  // What the stream client feeds.
  streamclient::SeriesAssembler& assembler() { return assembler_; }
  // The receiver stops (Ctrl-C, or the series asked for have come): a series still open is
  // closed as cut short, which is no fault by itself.
  void stop();

  // The millisecond counter of the open series' last event that arrived, for the progress line:
  // read from the batches' data parts where they pass through here (with a progress line, or
  // products or -events-out to feed); nothing before the series' first event.
  std::optional<std::uint64_t> lastMillisecond() const { return lastMillisecond_; }

  // Series ended so far, and whether a fault was reported (on standard error).
  std::int64_t seriesDone() const { return seriesDone_; }
  bool faulty() const { return faulty_; }
  bool outputFailed() const { return outputFailed_; }

 private:
  void seriesStarted(const streamclient::SeriesSummary& series) override;
  bool batchBegins(bool ofOpenSeries) override;
  void batchPart(std::string_view part, bool first) override;
  streamclient::BatchRead batchEnds(std::int64_t carried) override;
  // The products' parser reads every event of the batches it takes.
  bool countsEvents() const override { return toProducts_; }
  void seriesEnded(const streamclient::SeriesSummary& done) override;
  void strayProblem(const std::string& problem) override;
  void messageTaken(bool batch, streamclient::Clock::time_point now) override;
  void streamFaultTaken(streamclient::Clock::time_point now) override { publish(now); }

  // Writes the events gathered for -events-out; a failure cuts the open series short.
  void flushEvents();
  // Clears the progress line and names the series' problems.
  void closeProgress(const streamclient::SeriesSummary& series);
  // The live view's figures: those of the series under way, else of the one that just ended;
  // and the totals.
  void publish(streamclient::Clock::time_point now, const streamclient::SeriesSummary* ended = nullptr);
  // The series ended: counted, and its product lines printed (a fault among them counted too).
  void account(const streamclient::SeriesSummary& done, const std::vector<ProductLine>& lines);
  // The totals with the open series so far, the faults outside any series and the bytes written.
  liveview::ReceiveTotals totals() const;

  SeriesProducts& products_;
  EventsOut* eventsFile_;
  bool progress_;
  liveview::LiveFeed* live_;
  streamclient::SeriesAssembler assembler_{*this};
  // The batch under way.
  bool toProducts_ = false;           // a batch of the open series, read into the products
  std::int64_t readBeforeBatch_ = 0;  // the products' events read when this batch began
  bool ofOpenSeries_ = false;         // its events move lastMillisecond_
  std::optional<std::uint64_t> lastMillisecond_;
  std::int64_t seriesDone_ = 0;
  bool faulty_ = false;
  bool outputFailed_ = false;
  // Of the series that ended, and the faults named outside the stream's problems.
  liveview::ReceiveTotals ended_;
};

// Prints the product lines of a series; gives true when one of them is a fault.
bool report(const std::vector<ProductLine>& lines);

}  // namespace receive
