/*
 * Routes each message's frames to a checker, which keeps the series' state, and to a sink, which
 * gets batch data as it arrives. A first frame resets the per-message state, second-frame chunks
 * feed the counter and the aligner, and the message's end lets the checker judge the whole. When
 * the stream breaks or the owner stops, the message under way is settled first, then the open
 * series is closed.
 */
#include "streamclient/series_assembler.h"

namespace streamclient {

void SeriesAssembler::firstFrame(std::string_view bytes, bool more) {
  meta_.assign(bytes);
  more_ = more;
  inMessage_ = true;
  counter_ = EventCounter{};
  aligner_ = EventAligner{};
  firstPart_ = true;
  batch_ = more && messageKind(meta_) == MessageKind::kBatch;
  // The checker takes a batch without changing the series under way, so whether it belongs to the
  // open series is known before its data part arrives.
  wanted_ = batch_ && sink_.batchBegins(checker_.current().has_value());
  counted_ = wanted_ && sink_.countsEvents();
}

void SeriesAssembler::secondFrame(std::string_view bytes, bool last) {
  if (counted_) {
    counter_.addShape(bytes);
  } else {
    counter_.add(bytes);
  }
  if (!wanted_) return;
  aligner_.add(bytes, last, [this](std::string_view part) {
    sink_.batchPart(part, firstPart_);
    firstPart_ = false;
  });
}

void SeriesAssembler::messageEnd(int surplus) {
  const auto now = Clock::now();
  DataPart data{counter_.bytes(), counter_.count(), std::nullopt, more_ ? 2 + surplus : 1};
  if (wanted_) {
    // A sink that counts events gets -1 here; the count then comes from what it says the batch
    // carried.
    auto read = sink_.batchEnds(counted_ ? -1 : data.events.value_or(-1));
    if (read.fault) checker_.fault(std::move(*read.fault));
    data.read = read.read;
    if (counted_) data.events = read.carried ? counter_.count(*read.carried) : std::nullopt;
  }
  // Cleared before the sink is told anything, so a sink that stops the assembler from a callback
  // finds no message left to abandon.
  wanted_ = false;
  counted_ = false;
  inMessage_ = false;
  lastStreamFault_.clear();
  // A series-start ends the series it finds open before it opens its own.
  if (auto done = checker_.take(meta_, data, now)) sink_.seriesEnded(*done);
  // A batch also leaves a series open, so without the kind check each one would announce the
  // series again.
  if (const auto& open = checker_.current(); checker_.lastKind() == MessageKind::kStart && open) {
    sink_.seriesStarted(*open);
  }
  reportStray();
  sink_.messageTaken(batch_, now);
}

void SeriesAssembler::abandonMessage() {
  if (inMessage_) {
    // With two of three events whole, this gives 2, unless the sink reports its own number, say 1.
    std::int64_t read = counter_.wholeEvents();
    // The cut is the fault; what the sink read of the batch is kept.
    if (wanted_) {
      if (auto kept = sink_.batchEnds(-1); kept.read) read = *kept.read;
    }
    if (batch_ && checker_.current()) checker_.takeCutBatch(meta_, counter_.bytes(), read);
  }
  inMessage_ = false;
  wanted_ = false;
  counted_ = false;
}

bool SeriesAssembler::cutShort(std::string why) {
  auto done = checker_.cutShort(std::move(why), Clock::now());
  if (done) sink_.seriesEnded(*done);
  return done.has_value();
}

void SeriesAssembler::streamFault(const std::string& why) {
  abandonMessage();
  // Even a repeated fault has dropped its partial message by now.
  if (why == lastStreamFault_) return;
  lastStreamFault_ = why;
  if (!cutShort("cut short: " + why)) checker_.fault(why);
  reportStray();
  sink_.streamFaultTaken(Clock::now());
}

void SeriesAssembler::connectionLost() {
  abandonMessage();
  (void)cutShort("cut short: the sender closed the connection before the series-end");
}

std::optional<SeriesSummary> SeriesAssembler::stop() {
  abandonMessage();
  // Asks the checker directly, because the member cutShort would tell the sink.
  return checker_.cutShort(std::nullopt, Clock::now());
}

void SeriesAssembler::reportStray() {
  const auto& stray = checker_.strayProblems();
  for (; strayReported_ < stray.size(); ++strayReported_) sink_.strayProblem(stray[strayReported_]);
}

}  // namespace streamclient
