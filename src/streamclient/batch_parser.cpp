// The batch parser's frame: the list around the events, its cut into chunks, and the chunks read
// in turn or side by side into the series' columns. Each chunk is read by the quick path
// (batch_fast_path.cpp) as far as its events are in the service's own form, and on from there by
// the full parser (batch_engine.cpp).

#include "streamclient/batch_parser.h"

#include <fmt/format.h>

#include <algorithm>

#include "streamclient/batch_engine.h"
#include "streamclient/batch_quick.h"
#include "streamclient/event_parts.h"

namespace streamclient {
namespace {

using batch::kChunkBytes;
using batch::kLongestEvent;
using batch::kShortestEvent;

constexpr std::string_view kPrefix = "{\"events\":[";
constexpr std::string_view kSuffix = "]}";

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view trimFront(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimBack(std::string_view s) {
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the list's opening off the front of a part; false when the part does not begin with it.
// The service writes it without blanks; other senders may put blanks between its tokens.
bool takeOpening(std::string_view& part) {
  if (part.starts_with(kPrefix)) {
    part.remove_prefix(kPrefix.size());
    return true;
  }
  std::string_view rest = part;
  for (const std::string_view token : {"{", "\"events\"", ":", "["}) {
    rest = trimFront(rest);
    if (!rest.starts_with(token)) return false;
    rest.remove_prefix(token.size());
  }
  part = rest;
  return true;
}

// Takes the list's closing off the end of a part; false when the part does not end with it. An
// event is a flat object of numbers, so its own closing brace never follows a "]".
bool takeClosing(std::string_view& part) {
  if (part.ends_with(kSuffix)) {
    part.remove_suffix(kSuffix.size());
    return true;
  }
  std::string_view rest = trimBack(part);
  if (!rest.ends_with('}')) return false;
  rest = trimBack(rest.substr(0, rest.size() - 1));
  if (!rest.ends_with(']')) return false;
  part = rest.substr(0, rest.size() - 1);
  return true;
}

// What went wrong where the list was cut into chunks, or between two events.
enum class CutFault { kNone, kLong, kNoComma, kTrailingComma };

// Steps from the end of an event at `pos` over the blanks and the comma before the next event; to
// the list's end when only blanks follow.
CutFault stepToNext(std::string_view events, std::size_t& pos) {
  while (pos < events.size() && blank(events[pos])) ++pos;
  if (pos == events.size()) return CutFault::kNone;
  if (events[pos] != ',') return CutFault::kNoComma;
  ++pos;
  return trimFront(events.substr(pos)).empty() ? CutFault::kTrailingComma : CutFault::kNone;
}

// Cuts the events into chunks of about kChunkBytes, each ending where an event ends: events are
// flat objects of numbers, so "}" ends one. Gives the first fault of the cut; the chunks before
// it are in `chunks`.
CutFault cutList(std::string_view events, std::vector<std::string_view>& chunks) {
  for (std::size_t pos = 0; pos < events.size();) {
    std::size_t end = events.size();
    if (events.size() - pos > kChunkBytes) {
      // The event that crosses the chunk's size ends the chunk; it must end within kLongestEvent,
      // or the chunk would not fit the parse buffer. One that does not (or never ends) is the
      // fault, and the events before it are read.
      const std::size_t close = events.find('}', pos + kChunkBytes);
      if ((close == std::string_view::npos ? events.size() : close) - (pos + kChunkBytes) > kLongestEvent) {
        if (const std::size_t last = events.rfind('}', pos + kChunkBytes);
            last != std::string_view::npos && last >= pos) {
          chunks.push_back(events.substr(pos, last + 1 - pos));
        }
        return CutFault::kLong;
      }
      if (close != std::string_view::npos) end = close + 1;
    }
    chunks.push_back(events.substr(pos, end - pos));
    pos = end;
    if (const auto fault = stepToNext(events, pos); fault != CutFault::kNone) return fault;
  }
  return CutFault::kNone;
}

// The error of a cut fault, after `count` events were read.
base::Status cutFailure(CutFault fault, std::int64_t count) {
  switch (fault) {
    case CutFault::kLong:
      return base::fail(fmt::format("event {} is longer than {} bytes", count + 1, kLongestEvent));
    case CutFault::kNoComma:
      return base::fail(fmt::format("no comma after event {}", count));
    case CutFault::kTrailingComma:
      return base::fail(fmt::format("list ends with a comma after event {}", count));
    case CutFault::kNone:
      break;
  }
  return {};
}

}  // namespace

BatchParser::BatchParser(std::size_t sliceEvents, std::size_t helpers)
    : engine_(std::make_unique<Engine>()),
      quick_(batch::quickPath()),
      sliceEvents_(std::max<std::size_t>(sliceEvents, 1)),
      pool_(helpers > 0 ? std::make_unique<base::WorkPool>(helpers, "morv-parse") : nullptr),
      columns_(sliceEvents_) {
  for (std::size_t i = 0; pool_ && i <= helpers; ++i) {
    results_.push_back({types::Columns((kChunkBytes + kLongestEvent) / kShortestEvent + 1), 0, {}});
  }
}

BatchParser::~BatchParser() = default;

void BatchParser::startSeries() {
  fields_ = 0;
  ordered_ = 0;
  columns_.size = 0;
  columns_.fields = 0;
}

void BatchParser::handOn(const Sink& sink) {
  if (columns_.size == 0) return;
  sink(columns_);
  if (columns_.capacity() < sliceEvents_) columns_ = types::Columns(sliceEvents_);
  columns_.size = 0;
  columns_.fields = fields_;
}

void BatchParser::begin() {
  count_ = 0;
  braces_ = 0;
  status_ = {};
  opened_ = false;
  closed_ = false;
}

// A part read without a fault holds one opening brace for each event read from it and the list's
// own, if it opened the list: events are objects of known keys and integers, and nothing else but
// blanks and commas stands between them.
void BatchParser::feed(std::string_view part, const Sink& sink) {
  const std::int64_t before = count_;
  const bool opened = opened_;
  if (status_) feedPart(part, sink);
  if (status_) {
    braces_ += count_ - before + (opened_ && !opened ? 1 : 0);
  } else {
    braces_ += countByte(part, '{');
  }
}

void BatchParser::feedPart(std::string_view part, const Sink& sink) {
  const auto notAList = [this] { status_ = base::fail("data part is not an event list"); };
  if (closed_) {
    if (!trimFront(part).empty()) notAList();  // bytes after the closing
    return;
  }
  if (!opened_) {
    if (!takeOpening(part)) return notAList();
    opened_ = true;
  } else if (count_ > 0) {
    // A later part goes on after the last event of the one before: a comma, or the closing.
    if (!trimFront(part).starts_with(']')) {
      std::size_t pos = 0;
      CutFault fault = stepToNext(part, pos);
      // The closing is still on the part: a comma right before it ends the list too.
      if (fault == CutFault::kNone && trimFront(part.substr(pos)).starts_with(']')) fault = CutFault::kTrailingComma;
      if (fault != CutFault::kNone) {
        status_ = cutFailure(fault, count_);
        return;
      }
      part.remove_prefix(pos);
    }
  }
  if (takeClosing(part)) closed_ = true;
  status_ = parseEvents(part, sink);
}

base::Result<std::int64_t> BatchParser::finish(const Sink& sink) {
  if (status_ && !closed_) status_ = base::fail("data part is not an event list");
  handOn(sink);
  if (!status_) return std::unexpected(status_.error());
  return count_;
}

void BatchParser::append(const types::Columns& rows, const Sink& sink) {
  for (std::size_t from = 0; from < rows.size;) {
    const std::size_t n = std::min(rows.size - from, columns_.capacity() - columns_.size);
    for (int f = 0; f < types::kFieldCount; ++f) {
      if (!types::has(fields_, static_cast<types::Field>(f))) continue;
      const auto& column = rows.values[static_cast<std::size_t>(f)];
      std::copy_n(column.begin() + static_cast<std::ptrdiff_t>(from), n,
                  columns_.values[static_cast<std::size_t>(f)].begin() + static_cast<std::ptrdiff_t>(columns_.size));
    }
    columns_.size += n;
    from += n;
    if (columns_.full()) handOn(sink);
  }
}

base::Status BatchParser::parseSideBySide(const std::vector<std::string_view>& chunks, const Sink& sink) {
  for (std::size_t first = 0; first < chunks.size(); first += results_.size()) {
    const std::size_t n = std::min(results_.size(), chunks.size() - first);
    pool_->run(n, [&](std::size_t i) {
      auto& r = results_[i];
      r.rows.size = 0;
      r.rows.fields = fields_;
      std::int64_t read = 0;
      r.read = parseFast(chunks[first + i], r.rows, read, nullptr, r.scratch);
    });
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = results_[i];
      append(r.rows, sink);
      count_ += static_cast<std::int64_t>(r.rows.size);
      const auto chunk = chunks[first + i];
      if (r.read < chunk.size()) {
        if (auto s = parseChunk(chunk.substr(r.read), count_, sink); !s) return s;
      }
    }
  }
  return {};
}

base::Status BatchParser::parseEvents(std::string_view events, const Sink& sink) {
  // A fault of the cut itself is told once the chunks before it are in.
  chunks_.clear();
  const CutFault fault = cutList(events, chunks_);
  // Once the series' keys are known, a part of several chunks is read side by side.
  if (pool_ && fields_ != 0 && events.size() > 2 * kChunkBytes) {
    if (auto s = parseSideBySide(chunks_, sink); !s) return s;
  } else {
    for (const auto chunk : chunks_) {
      if (auto s = parseChunk(chunk, count_, sink); !s) return s;
    }
  }
  return cutFailure(fault, count_);
}

}  // namespace streamclient
