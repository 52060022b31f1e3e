#include "native/stream_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace native {
namespace {

using streamclient::Clock;
using streamclient::MessageKind;

// Parsing is most of the work: a core for the stream's thread, a few for the parsers.
std::size_t parsers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 4);
}
// A poll gives way this often so that a stream that ends quietly is noticed.
constexpr auto kPollStep = std::chrono::milliseconds(100);

StreamItem item(StreamItem::Kind kind, std::string text = {}) {
  StreamItem made;
  made.kind = kind;
  made.text = std::move(text);
  return made;
}

}  // namespace

StreamCore::StreamCore(std::string host, std::string port, std::chrono::milliseconds handshakeTimeout)
    : parser_(parsers()),
      reader_(*this),
      connection_(std::move(host), std::move(port), reader_,
                  streamclient::PullConnection::Options{.handshakeTimeout = handshakeTimeout}) {}

StreamCore::~StreamCore() {
  (void)handOn(seriesRows_);
  (void)handOn(batchRows_);
}

std::vector<StreamItem> StreamCore::poll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (items_.empty() && !gaveUp()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const bool wasConnected = connection_.connected();
    if (auto polled = connection_.poll(std::clamp(left, std::chrono::milliseconds(0), kPollStep)); !polled) {
      streamFault(polled.error().text());
    } else if (wasConnected && !connection_.connected()) {
      connectionLost();
    }
    if (left.count() <= 0) break;
  }
  return std::exchange(items_, {});
}

std::vector<StreamItem> StreamCore::stop() {
  cutBatch();
  if (auto open = checker_.cutShort(std::nullopt, Clock::now())) finish(std::move(*open));
  return std::exchange(items_, {});
}

void StreamCore::keep(const std::uint64_t* rows, std::size_t count, types::FieldSet fields) {
  read_ += static_cast<std::int64_t>(count);
  if (outOfMemory_) return;
  RowBuffer& into = keepWhole_ ? seriesRows_ : batchRows_;
  if (into.append(rows, count, fields)) {
    prefaulter_.ahead(into.base(), into.bytes(), RowBuffer::kReservedBytes);
    return;
  }
  outOfMemory_ = true;
  checker_.fault("events not kept: out of memory");
}

RowBuffer StreamCore::handOn(RowBuffer& rows) {
  prefaulter_.forget(rows.base());
  return std::exchange(rows, RowBuffer{});
}

void StreamCore::firstFrame(std::string_view bytes, bool more) {
  meta_.assign(bytes);
  more_ = more;
  inMessage_ = true;
  counter_ = streamclient::EventCounter{};
  aligner_ = streamclient::EventAligner{};
  batch_ = more && streamclient::messageKind(meta_) == MessageKind::kBatch;
  // The checker takes a batch without changing the series under way, so whether it belongs to the
  // open series is known before its data part arrives.
  parse_ = batch_ && checker_.current().has_value();
  keepWhole_ = keepSeries_;
  read_ = 0;
  if (parse_) parser_.begin();
}

void StreamCore::secondFrame(std::string_view bytes, bool last) {
  counter_.add(bytes);
  if (!parse_) return;
  aligner_.add(bytes, last, [this](std::string_view part) { parser_.feed(part, sink()); });
}

std::optional<std::string> StreamCore::endBatch(std::int64_t carried) {
  auto parsed = parser_.finish(sink());
  if (!parsed) return fmt::format("events not read: {}", parsed.error().text());
  if (*parsed != carried) return fmt::format("{} events read of {} carried", *parsed, carried);
  return std::nullopt;
}

void StreamCore::emitBatch() {
  if (keepWhole_) return;
  // Batches that came while the series was kept whole come first, as one.
  if (seriesRows_.rows() > 0) {
    items_.push_back(item(StreamItem::Kind::kBatch, meta_));
    items_.back().rows = handOn(seriesRows_);
  }
  items_.push_back(item(StreamItem::Kind::kBatch, meta_));
  items_.back().rows = handOn(batchRows_);
}

void StreamCore::messageEnd(int surplus) {
  const auto now = Clock::now();
  streamclient::DataPart data{counter_.bytes(), counter_.count(), std::nullopt, more_ ? 2 + surplus : 1};
  if (parse_) {
    if (auto fault = endBatch(data.events.value_or(-1))) checker_.fault(*fault);
    data.read = read_;
    emitBatch();
  }
  parse_ = false;
  inMessage_ = false;
  lastStreamFault_.clear();
  // A series-start ends the series it finds open before it opens its own.
  if (auto done = checker_.take(meta_, data, now)) finish(std::move(*done));
  if (checker_.lastKind() == MessageKind::kStart && checker_.current()) {
    parser_.startSeries();
    (void)handOn(seriesRows_);
    outOfMemory_ = false;
    items_.push_back(item(StreamItem::Kind::kStart, meta_));
  }
  reportStray();
}

void StreamCore::cutBatch() {
  if (inMessage_ && batch_ && checker_.current()) {
    std::int64_t read = counter_.wholeEvents();
    if (parse_) {
      (void)endBatch(-1);  // the cut is the fault; what was read of the batch is kept
      read = read_;
      emitBatch();
    }
    checker_.takeCutBatch(meta_, counter_.bytes(), read);
  }
  inMessage_ = false;
  parse_ = false;
}

void StreamCore::streamFault(const std::string& why) {
  cutBatch();
  // A peer that fails the same way at every attempt to connect is named once.
  if (why == lastStreamFault_) return;
  lastStreamFault_ = why;
  if (auto done = checker_.cutShort("cut short: " + why, Clock::now())) {
    finish(std::move(*done));
  } else {
    checker_.fault(why);
  }
  reportStray();
}

void StreamCore::connectionLost() {
  cutBatch();
  if (auto done =
          checker_.cutShort("cut short: the sender closed the connection before the series-end", Clock::now())) {
    finish(std::move(*done));
  }
}

void StreamCore::finish(streamclient::SeriesSummary done) {
  items_.push_back(item(StreamItem::Kind::kSeriesEnd));
  items_.back().summary = std::move(done);
  items_.back().rows = handOn(seriesRows_);
}

void StreamCore::reportStray() {
  const auto& stray = checker_.strayProblems();
  for (; strayReported_ < stray.size(); ++strayReported_) {
    items_.push_back(item(StreamItem::Kind::kStrayProblem, stray[strayReported_]));
  }
}

}  // namespace native
