#pragma once
// The one machine that turns the frames a ZMTP reader hands on into series for a sink: each
// message is checked once it is whole (series_checker.h); a batch's data part goes to the sink
// while it arrives, cut where events end; a batch cut off by a fault of the connection still
// counts, with the events read from it. A series ends with its series-end, or is cut short (a new
// series-start, the connection gone or broken, the owner stopping); either way the sink is told.
//
// morv-receive and the Python extension are two sinks; each owns its assembler, and a
// StreamClient feeds it from the connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "streamclient/event_parts.h"
#include "streamclient/series_checker.h"
#include "streamclient/series_sink.h"
#include "streamclient/zmtp_reader.h"

namespace streamclient {

class SeriesAssembler : public ZmtpReader::Handler {
 public:
  explicit SeriesAssembler(SeriesSink& sink) : sink_(sink) {}
  SeriesAssembler(const SeriesAssembler&) = delete;
  SeriesAssembler& operator=(const SeriesAssembler&) = delete;

  void firstFrame(std::string_view bytes, bool more) override;
  void secondFrame(std::string_view bytes, bool last) override;
  void messageEnd(int surplus) override;

  // The connection ended badly (`why`: its stream was no ZMTP from a PUSH socket, or it broke in
  // the middle of a message): a message under way is given up and the open series is cut short,
  // with `why` as its fault. A fault the same as the last one, with no whole message between, is
  // named once: a peer that fails the same way at every attempt to connect.
  void streamFault(const std::string& why);
  // The connection ended between two messages: the sender went away, and the open series with it.
  void connectionLost();
  // Ends the open series as cut short, `why` its fault; false when none is open.
  bool cutShort(std::string why);
  // A fault the sink found: it goes to the series under way, or to the stray problems.
  void fault(std::string text) { checker_.fault(std::move(text)); }
  // A batch under way is given up, counted with what was read of it.
  void abandonMessage();
  // The owner stops: a message under way is given up and the open series, if any, is closed as
  // cut short (no fault by itself) and given back instead of told to the sink.
  std::optional<SeriesSummary> stop();

  const SeriesChecker& checker() const { return checker_; }
  // The meta part of the message under way, or of the last one.
  std::string_view meta() const { return meta_; }

 private:
  void reportStray();

  SeriesSink& sink_;
  SeriesChecker checker_;
  // The message under way.
  std::string meta_;
  bool more_ = false;
  bool inMessage_ = false;  // its first frame came, its end not yet
  bool batch_ = false;      // the message says it is a batch
  bool wanted_ = false;     // the sink takes its data part
  bool counted_ = false;    // and counts its events
  bool firstPart_ = true;
  EventCounter counter_;
  EventAligner aligner_;
  std::string lastStreamFault_;  // since the last whole message
  std::size_t strayReported_ = 0;
};

}  // namespace streamclient
