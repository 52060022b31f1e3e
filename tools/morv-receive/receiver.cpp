#include "morv-receive/receiver.h"

#include <fmt/format.h>

namespace receive {

bool report(const std::vector<ProductLine>& lines) {
  bool fault = false;
  for (const auto& line : lines) {
    std::puts(line.text.c_str());
    if (line.fault) std::fprintf(stderr, "morv-receive: %s\n", line.text.c_str());
    fault = fault || line.fault;
  }
  std::fflush(stdout);
  return fault;
}

void Receiver::firstFrame(std::string_view bytes, bool more) {
  meta_.assign(bytes);
  more_ = more;
  inMessage_ = true;
  counter_ = streamclient::EventCounter{};
  aligner_ = streamclient::EventAligner{};
  firstPart_ = true;
  batch_ = more && streamclient::messageKind(meta_) == streamclient::MessageKind::kBatch;
  // The checker takes a batch without changing the series under way, so whether it belongs to the
  // open series is known before its data part arrives.
  toProducts_ = batch_ && checker_.current() && products_.open();
  if (toProducts_) {
    products_.beginBatch();
    // The parser hands on full slices while the data part arrives, not only at its end.
    readBeforeBatch_ = products_.eventsRead();
  }
}

void Receiver::secondFrame(std::string_view bytes, bool last) {
  counter_.add(bytes);
  if (!batch_ || (!toProducts_ && eventsFile_ == nullptr)) return;
  aligner_.add(bytes, last, [this](std::string_view part) { eventPart(part); });
}

void Receiver::eventPart(std::string_view part) {
  if (toProducts_) products_.batchPart(part);
  if (eventsFile_ != nullptr) {
    streamclient::forEachEvent(part, firstPart_, [&](std::string_view event) { eventsFile_->line(event); });
  }
  firstPart_ = false;
}

void Receiver::messageEnd(int surplus) {
  const auto now = streamclient::Clock::now();
  streamclient::DataPart data{counter_.bytes(), counter_.count(), std::nullopt, more_ ? 2 + surplus : 1};
  if (toProducts_) {
    const auto fault = products_.endBatch(data.events.value_or(-1));
    data.read = products_.eventsRead() - readBeforeBatch_;
    if (fault) checker_.fault(*fault);
  }
  toProducts_ = false;
  inMessage_ = false;
  lastStreamFault_.clear();
  // A series-start ends the series it finds open before it opens its own.
  if (auto done = checker_.take(meta_, data, now)) finish(*done);
  if (const auto& open = checker_.current(); checker_.lastKind() == streamclient::MessageKind::kStart && open) {
    faulty_ = report(products_.start(*open)) || faulty_;
  }
  reportStray();
  if (batch_) flushEvents();
  publish(now);
}

void Receiver::publish(streamclient::Clock::time_point now, const streamclient::SeriesSummary* ended) {
  if (live_ == nullptr) return;
  if (const auto& open = checker_.current()) {
    live_->publishStatus(liveview::liveStatus(*open, true, checker_.elapsed(now), now, checker_.strayProblems()));
  } else if (ended != nullptr) {
    live_->publishStatus(liveview::liveStatus(*ended, false, ended->seconds, now, checker_.strayProblems()));
  } else if (!checker_.strayProblems().empty()) {
    auto status = live_->status();
    status.strayProblems = liveview::latestProblems(checker_.strayProblems());
    live_->publishStatus(std::move(status));
  }
}

void Receiver::flushEvents() {
  if (eventsFile_ == nullptr || outputFailed_) return;
  const auto flushed = eventsFile_->flush();
  if (flushed) return;
  outputFailed_ = true;
  if (auto done = checker_.cutShort("cut short: " + flushed.error().text(), streamclient::Clock::now())) {
    finish(*done);
  } else {
    std::fprintf(stderr, "morv-receive: %s\n", flushed.error().text().c_str());
    faulty_ = true;
  }
}

void Receiver::cutBatch() {
  if (inMessage_ && batch_ && checker_.current()) {
    std::int64_t read = counter_.wholeEvents();
    if (toProducts_) {
      (void)products_.endBatch(-1);  // the cut is the fault; what was read of the batch is kept
      read = products_.eventsRead() - readBeforeBatch_;
    }
    checker_.takeCutBatch(meta_, counter_.bytes(), read);
  }
  inMessage_ = false;
  toProducts_ = false;
}

void Receiver::streamFault(const std::string& why) {
  cutBatch();
  // A peer that fails the same way at every attempt to connect is named once, not ten times a
  // second for as long as it is there.
  if (why == lastStreamFault_) return;
  lastStreamFault_ = why;
  if (auto done = checker_.cutShort("cut short: " + why, streamclient::Clock::now())) {
    finish(*done);
  } else {
    checker_.fault(why);
  }
  reportStray();
  publish(streamclient::Clock::now());
}

void Receiver::connectionLost() {
  cutBatch();
  if (auto done = checker_.cutShort("cut short: the sender closed the connection before the series-end",
                                    streamclient::Clock::now())) {
    finish(*done);
  }
}

void Receiver::finish(const streamclient::SeriesSummary& done) {
  if (progress_) std::fputs("\r\033[K", stdout);
  for (const auto& p : done.problems) {
    std::fprintf(stderr, "morv-receive: series %lld: %s\n", static_cast<long long>(done.seriesID), p.c_str());
  }
  faulty_ = faulty_ || !done.complete();
  std::puts(streamclient::summaryLine(done).c_str());
  faulty_ = report(products_.end(done)) || faulty_;
  ++seriesDone_;
  publish(streamclient::Clock::now(), &done);
}

void Receiver::stop() {
  cutBatch();
  flushEvents();
  const auto open = checker_.cutShort(std::nullopt, streamclient::Clock::now());
  if (!open) return;
  if (progress_) std::fputs("\r\033[K", stdout);
  for (const auto& p : open->problems) {
    std::fprintf(stderr, "morv-receive: series %lld: %s\n", static_cast<long long>(open->seriesID), p.c_str());
  }
  faulty_ = faulty_ || !open->problems.empty();
  std::printf("series %lld cut short: batches=%lld events=%lld\n", static_cast<long long>(open->seriesID),
              static_cast<long long>(open->batches), static_cast<long long>(open->events));
  faulty_ = report(products_.end(*open)) || faulty_;
  publish(streamclient::Clock::now(), &*open);
}

void Receiver::reportStray() {
  for (; strayReported_ < checker_.strayProblems().size(); ++strayReported_) {
    std::fprintf(stderr, "morv-receive: %s\n", checker_.strayProblems()[strayReported_].c_str());
    faulty_ = true;
  }
}

}  // namespace receive
