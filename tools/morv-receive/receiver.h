#pragma once
// What morv-receive does with the messages as they stream in: every message goes to the checker
// once it is whole; the data part of a batch of the open series goes to the products and the
// event lines while it arrives, a part at a time, so that no batch is ever held whole. A series
// ends with its series-end, or is cut short (a new series-start, the connection gone, the
// receiver stopping); either way it gets its summary and its products are closed.

#include <cstdio>
#include <string>
#include <string_view>

#include "liveview/feed.h"
#include "morv-receive/events_out.h"
#include "morv-receive/series_products.h"
#include "streamclient/event_parts.h"
#include "streamclient/series_checker.h"
#include "streamclient/zmtp_reader.h"

namespace receive {

class Receiver : public streamclient::ZmtpReader::Handler {
 public:
  // `eventsFile`: where every event goes as one JSON line, or null; should writing it fail, the
  // open series is cut short and outputFailed() tells the caller to stop. `progress`: a progress line is
  // shown on standard output, to be cleared before a summary. `live`: where the figures go after
  // every message, for the live view, or null.
  Receiver(streamclient::SeriesChecker& checker, SeriesProducts& products, EventsOut* eventsFile, bool progress,
           liveview::LiveFeed* live = nullptr)
      : checker_(checker), products_(products), eventsFile_(eventsFile), progress_(progress), live_(live) {}

  void firstFrame(std::string_view bytes, bool more) override;
  void secondFrame(std::string_view bytes, bool last) override;
  void messageEnd(int surplus) override;
  // The connection ended badly (`why`: its stream was no ZMTP from a PUSH socket, or it was lost
  // in the middle of a message): a message under way is given up and the open series is cut
  // short, with `why` as its fault.
  void streamFault(const std::string& why);
  // The connection ended between two messages: the sender went away, and the open series with it.
  void connectionLost();
  // The receiver stops (Ctrl-C, or the series asked for have come): a series still open is
  // closed as cut short, which is no fault by itself.
  void stop();

  // Series ended so far, and whether a fault was reported (on standard error).
  std::int64_t seriesDone() const { return seriesDone_; }
  bool faulty() const { return faulty_; }
  bool outputFailed() const { return outputFailed_; }

 private:
  void eventPart(std::string_view part);
  // A batch of the open series was cut off: it counts, in the summary as in the file, with the
  // events read from it.
  void cutBatch();
  void finish(const streamclient::SeriesSummary& done);
  void reportStray();
  // Writes the events gathered for -events-out; a failure cuts the open series short.
  void flushEvents();
  // The live view's figures: those of the series under way, else of the one that just ended.
  void publish(streamclient::Clock::time_point now, const streamclient::SeriesSummary* ended = nullptr);

  streamclient::SeriesChecker& checker_;
  SeriesProducts& products_;
  EventsOut* eventsFile_;
  bool progress_;
  liveview::LiveFeed* live_;
  // The message under way.
  std::string meta_;
  bool more_ = false;
  bool inMessage_ = false;  // its first frame came, its end not yet
  streamclient::EventCounter counter_;
  streamclient::EventAligner aligner_;
  bool batch_ = false;                // the message says it is a batch
  bool toProducts_ = false;           // a batch of the open series, read into the products
  std::int64_t readBeforeBatch_ = 0;  // the products' events read when this batch began
  bool firstPart_ = true;
  std::string lastStreamFault_;  // since the last whole message
  std::int64_t seriesDone_ = 0;
  std::size_t strayReported_ = 0;
  bool faulty_ = false;
  bool outputFailed_ = false;
};

// Prints the product lines of a series; gives true when one of them is a fault.
bool report(const std::vector<ProductLine>& lines);

}  // namespace receive
