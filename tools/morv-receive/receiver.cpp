/*
 * Passes each message on in step with the reader's callbacks: the first frame decides where the
 * data goes, its pieces are counted and cut into events as they arrive, and the end hands the
 * totals to the checker. The checker's verdict then starts a series, closes a batch or ends a
 * series in the products. Faults are printed on standard error and remembered in faulty_, which is
 * not cleared again.
 */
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
  // Copied, because the text is needed again at messageEnd, after the data has gone by.
  meta_.assign(bytes);
  more_ = more;
  counter_ = EventCounter{};
  aligner_ = EventAligner{};
  firstPart_ = true;
  batch_ = more && messageKind(meta_) == MessageKind::kBatch;
  // The checker takes a batch without changing the series under way, so whether it belongs to the
  // open series is known before its data part arrives.
  toProducts_ = batch_ && checker_.current() && products_.open();
  if (toProducts_) products_.beginBatch();
}

void Receiver::secondFrame(std::string_view bytes, bool last) {
  // Counting comes before the early return, since the checker gets the size and event count of
  // other messages too.
  counter_.add(bytes);
  if (!batch_ || (!toProducts_ && eventsFile_ == nullptr)) return;
  aligner_.add(bytes, last, [this](std::string_view part) { eventPart(part); });
}

void Receiver::eventPart(std::string_view part) {
  if (toProducts_) products_.batchPart(part);
  if (eventsFile_ != nullptr) {
    forEachEvent(part, firstPart_, [&](std::string_view event) {
      std::fwrite(event.data(), 1, event.size(), eventsFile_);
      std::fputc('\n', eventsFile_);
    });
  }
  firstPart_ = false;
}

void Receiver::messageEnd(int surplus) {
  const auto now = Clock::now();
  std::optional<SeriesSummary> done;
  if (!more_) {
    checker_.fault(fmt::format("message with one frame ({} bytes): {:.80}", meta_.size(), meta_));
  } else {
    // surplus counts the frames beyond the expected two, so 1 is reported as a message with 3
    // frames. The first two are still checked.
    if (surplus > 0) checker_.fault(fmt::format("message with {} frames: {:.80}", 2 + surplus, meta_));
    done = checker_.take(meta_, DataPart{counter_.bytes(), counter_.count()}, now);
    switch (checker_.lastKind()) {
      case MessageKind::kStart:
        // report stands on the left of || so that its lines are printed even when faulty_ is
        // already true; the same holds at the end of a series.
        faulty_ = report(products_.start(*checker_.current())) || faulty_;
        break;
      case MessageKind::kBatch:
        if (toProducts_) {
          // The batch was opened in firstFrame and is closed here, after take, because the count
          // it is compared with comes from the checker; -1 stands for none.
          if (auto fault = products_.endBatch(checker_.lastCarried().value_or(-1))) checker_.fault(*fault);
        }
        break;
      default:
        break;
    }
  }
  toProducts_ = false;
  // A whole message got through, so the same stream fault counts as news if it returns.
  lastStreamFault_.clear();
  reportStray();
  if (!done) return;
  if (progress_) std::fputs("\r\033[K", stdout);
  for (const auto& p : done->problems) {
    std::fprintf(stderr, "morv-receive: series %lld: %s\n", static_cast<long long>(done->seriesID), p.c_str());
  }
  faulty_ = faulty_ || !done->problems.empty();
  std::puts(summaryLine(*done).c_str());
  faulty_ = report(products_.end(done->problems.empty())) || faulty_;
  ++seriesDone_;
}

void Receiver::streamFault(const std::string& why) {
  // Closes the batch left open by the broken message; its result is dropped, as the stream fault
  // is what gets reported.
  if (toProducts_) (void)products_.endBatch(-1);
  toProducts_ = false;
  // A peer that fails the same way at every attempt to connect is named once, not ten times a
  // second for as long as it is there.
  if (why == lastStreamFault_) return;
  lastStreamFault_ = why;
  checker_.fault(why);
  reportStray();
}

void Receiver::reportStray() {
  // The index outlives the call, so each problem is printed once: with 2 of 3 reported, only the
  // third follows.
  for (; strayReported_ < checker_.strayProblems().size(); ++strayReported_) {
    std::fprintf(stderr, "morv-receive: %s\n", checker_.strayProblems()[strayReported_].c_str());
    faulty_ = true;
  }
}

}  // namespace receive
