#include "native/stream_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/cpus.h"

namespace native {
namespace {

using streamclient::Clock;

// Parsing is most of the work: a CPU for the stream's thread, a few for the parsers. On two CPUs
// or fewer the sender is likely on them too, and the stream's thread parses, as morv-receive's
// receiving thread does there: parsers beside it would only take turns with it.
std::size_t parsers() {
  const std::size_t cpus = base::usableCpus();
  return cpus <= 2 ? 0 : std::min<std::size_t>(cpus - 1, 4);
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
      client_(std::move(host), std::move(port), assembler_,
              streamclient::PullConnection::Options{.handshakeTimeout = handshakeTimeout}) {}

StreamCore::~StreamCore() {
  (void)handOn(seriesRows_);
  (void)handOn(batchRows_);
}

std::vector<StreamItem> StreamCore::poll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (items_.empty() && !gaveUp()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    (void)client_.poll(std::clamp(left, std::chrono::milliseconds(0), kPollStep));  // a fault is the assembler's
    if (left.count() <= 0) break;
  }
  return std::exchange(items_, {});
}

std::vector<StreamItem> StreamCore::stop() {
  if (auto open = assembler_.stop()) seriesEnded(*open);
  return std::exchange(items_, {});
}

void StreamCore::keep(const types::Columns& columns, std::size_t from) {
  if (from >= columns.size) return;
  read_ += static_cast<std::int64_t>(columns.size - from);
  if (outOfMemory_) return;
  RowBuffer& into = keepWhole_ ? seriesRows_ : batchRows_;
  // A series takes the most memory kept, a batch about what the one before took.
  if (into.rows() == 0) into = RowBuffer(keepWhole_ ? SIZE_MAX : std::max(lastBatchBytes_, std::size_t{1} << 20));
  if (into.append(columns, from, wide_)) {
    wide_ |= into.layout().wide;
    prefaulter_.ahead(into.base(), into.bytes(), into.reserved());
    into.touched(Prefaulter::reach(into.bytes(), into.reserved()));
    return;
  }
  outOfMemory_ = true;
  assembler_.fault("events not kept: out of memory");
}

RowBuffer StreamCore::handOn(RowBuffer& rows) {
  prefaulter_.forget(rows.base());
  if (&rows == &batchRows_ && rows.rows() > 0) lastBatchBytes_ = rows.bytes();
  return std::exchange(rows, RowBuffer{});
}

void StreamCore::seriesStarted(const streamclient::SeriesSummary&) {
  parser_.startSeries();
  (void)handOn(seriesRows_);
  outOfMemory_ = false;
  wide_ = 0;
  items_.push_back(item(StreamItem::Kind::kStart, std::string(assembler_.meta())));
}

bool StreamCore::batchBegins(bool ofOpenSeries) {
  parse_ = ofOpenSeries;
  keepWhole_ = keepSeries_;
  read_ = 0;
  if (parse_) parser_.begin();
  return parse_;
}

void StreamCore::batchPart(std::string_view part, bool) { parser_.feed(part, sink()); }

streamclient::BatchRead StreamCore::batchEnds(std::int64_t carried) {
  parse_ = false;
  streamclient::BatchRead read;
  if (auto parsed = parser_.finish(sink()); !parsed) {
    read.fault = fmt::format("events not read: {}", parsed.error().text());
  } else if (*parsed != carried) {
    read.fault = fmt::format("{} events read of {} carried", *parsed, carried);
  }
  read.read = read_;
  emitBatch();
  return read;
}

void StreamCore::emitBatch() {
  if (keepWhole_) return;
  const std::string meta(assembler_.meta());
  // Batches that came while the series was kept whole come first, as one.
  if (seriesRows_.rows() > 0) {
    items_.push_back(item(StreamItem::Kind::kBatch, meta));
    items_.back().rows = handOn(seriesRows_);
  }
  items_.push_back(item(StreamItem::Kind::kBatch, meta));
  items_.back().rows = handOn(batchRows_);
}

void StreamCore::seriesEnded(const streamclient::SeriesSummary& done) {
  items_.push_back(item(StreamItem::Kind::kSeriesEnd));
  items_.back().summary = done;
  items_.back().rows = handOn(seriesRows_);
}

void StreamCore::strayProblem(const std::string& problem) {
  items_.push_back(item(StreamItem::Kind::kStrayProblem, problem));
}

}  // namespace native
