/*
 * Turns the text of one batch into columns and hands them to a sink in slices. parse() checks the
 * outer frame and cuts the list into chunks at the ends of events; parseChunk() puts brackets
 * around a chunk, reads it with simdjson and fills one row per event. handOn() passes the rows on
 * when a slice is full and once more at the end of parse(). The set of fields is kept from batch
 * to batch, so startSeries() has to run before a series whose events carry other fields.
 */
#include "morv-receive/batch_parser.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstring>

namespace receive {
namespace {

// Both are compared byte for byte, so white space inside either of them is refused.
constexpr std::string_view kPrefix = "{\"events\":[";
constexpr std::string_view kSuffix = "]}";
constexpr std::size_t kChunkBytes = 256 * 1024;  // about 3,000 events, well inside the L2 cache
constexpr std::size_t kLongestEvent = 4096;      // a well-formed event is below 300 bytes

// The field a key names, or kFieldCount for a key no event has. Keys differ in length except
// x, y and t, so the length picks the one candidate to compare with.
Field fieldOf(std::string_view key) {
  Field f = kFieldCount;
  // "time_tag" has 8 characters, so only kTimeTag is compared; "time_tab" has 8 too, fails the
  // comparison below and gives kFieldCount.
  switch (key.size()) {
    case 1:
      return key[0] == 'x' ? kX : key[0] == 'y' ? kY : key[0] == 't' ? kT : kFieldCount;
    case 7:
      f = kChannel;
      break;
    case 8:
      f = kTimeTag;
      break;
    case 9:
      f = kTimeData;
      break;
    case 12:
      f = kSignCounter;
      break;
    case 13:
      f = kStartCounter;
      break;
    case 19:
      f = kMillisecond;
      break;
    default:
      return kFieldCount;
  }
  return key == kFieldNames[static_cast<std::size_t>(f)] ? f : kFieldCount;
}

}  // namespace

struct BatchParser::Engine {
  // Kept for all chunks, so simdjson's working memory is reused.
  simdjson::ondemand::parser parser{kChunkBytes + kLongestEvent + 2};
};

// A slice of 0 events is raised to 1: parseChunk() writes a row before it tests for a full slice,
// so the columns need room for at least one.
BatchParser::BatchParser(std::size_t sliceEvents)
    : engine_(std::make_unique<Engine>()),
      sliceEvents_(std::max<std::size_t>(sliceEvents, 1)),
      buffer_(kChunkBytes + kLongestEvent + 2 + simdjson::SIMDJSON_PADDING),
      columns_(sliceEvents_) {}

// Defined here because destroying engine_ needs the complete Engine.
BatchParser::~BatchParser() = default;

void BatchParser::startSeries() {
  fields_ = 0;
  columns_.size = 0;
  columns_.fields = 0;
}

void BatchParser::handOn(const Sink& sink) {
  if (columns_.size == 0) return;
  sink(columns_);
  // A sink that moved the vectors out leaves them empty, so new ones are made. The test looks at
  // the first column only: a sink has to take all of them or none.
  if (columns_.capacity() < sliceEvents_) columns_ = Columns(sliceEvents_);
  columns_.size = 0;
  // New columns start with no fields, and parseChunk() sets them only at the first event of a
  // series.
  columns_.fields = fields_;
}

base::Result<std::int64_t> BatchParser::parse(std::string_view data, const Sink& sink) {
  if (!data.starts_with(kPrefix) || !data.ends_with(kSuffix) || data.size() < kPrefix.size() + kSuffix.size()) {
    return base::fail("data part is not an event list");
  }
  const auto events = data.substr(kPrefix.size(), data.size() - kPrefix.size() - kSuffix.size());
  std::int64_t count = 0;
  base::Status status;
  // Cut at the end of an event: events are flat objects of numbers, so "}" ends one.
  for (std::size_t pos = 0; pos < events.size() && status;) {
    std::size_t end = events.size();
    if (events.size() - pos > kChunkBytes) {
      // With events of 99 bytes and a comma between them, "}" stands at 98, 198 and so on: the
      // search from 262,144 stops at 262,198, and the chunk holds 2,622 whole events. The comma at
      // 262,199 is left for the check below.
      const std::size_t close = events.find('}', pos + kChunkBytes);
      if (close == std::string_view::npos) {
        end = events.size();
      } else if (close - (pos + kChunkBytes) > kLongestEvent) {
        status = base::fail(fmt::format("event {} is longer than {} bytes", count + 1, kLongestEvent));
        break;
      } else {
        end = close + 1;
      }
    }
    status = parseChunk(events.substr(pos, end - pos), count, sink);
    pos = end;
    if (status && pos < events.size()) {
      // The comma between two chunks is in neither of them, so simdjson can't check it.
      if (events[pos] != ',') status = base::fail(fmt::format("no comma after event {}", count));
      ++pos;
      if (pos == events.size()) status = base::fail(fmt::format("list ends with a comma after event {}", count));
    }
  }
  // Runs after a failure too: the events before the faulty one still reach the sink.
  handOn(sink);
  if (!status) return std::unexpected(status.error());
  return count;
}

base::Status BatchParser::parseChunk(std::string_view chunk, std::int64_t& count, const Sink& sink) {
  namespace od = simdjson::ondemand;
  // The brackets make the chunk a JSON document of its own, an array of events.
  buffer_[0] = '[';
  std::memcpy(buffer_.data() + 1, chunk.data(), chunk.size());
  buffer_[chunk.size() + 1] = ']';
  std::memset(buffer_.data() + chunk.size() + 2, 0, simdjson::SIMDJSON_PADDING);
  // `count` runs on through the chunks, so count + 1 is the place in the whole batch of the event
  // being read.
  const auto failed = [&](std::string_view what) { return base::fail(fmt::format("event {}: {}", count + 1, what)); };

  const char* bufferEnd = buffer_.data() + chunk.size() + 2;
  od::document doc;
  if (auto e = engine_->parser.iterate(buffer_.data(), chunk.size() + 2, buffer_.size()).get(doc)) {
    return failed(simdjson::error_message(e));
  }
  od::array list;
  if (auto e = doc.get_array().get(list)) return failed(simdjson::error_message(e));
  for (auto element : list) {
    od::object event;
    if (auto e = element.get_object().get(event)) return failed(simdjson::error_message(e));
    const std::size_t row = columns_.size;
    FieldSet seen = 0;
    for (auto member : event) {
      od::field field;
      if (auto e = std::move(member).get(field)) return failed(simdjson::error_message(e));
      // The key as written, up to its closing quote: a key with escapes matches no field anyway.
      const char* raw = field.key().raw();
      // Keys are short: a plain loop beats a call to memchr.
      const char* quote = raw;
      while (quote < bufferEnd && *quote != '"') ++quote;
      if (quote == bufferEnd) return failed("unterminated key");
      const std::string_view key(raw, static_cast<std::size_t>(quote - raw));
      const Field f = fieldOf(key);
      if (f == kFieldCount) return failed(fmt::format("unknown key {:?}", key));
      if (has(seen, f)) return failed(fmt::format("key {:?} twice", key));
      seen = static_cast<FieldSet>(seen | bit(f));
      std::uint64_t value;
      if (auto e = field.value().get_uint64().get(value)) {
        return failed(fmt::format("{} is not an unsigned integer: {}", key, simdjson::error_message(e)));
      }
      // Written before the event is known to be good; the row counts only once size is raised
      // below, so a refused event leaves nothing the sink would read.
      columns_.values[static_cast<std::size_t>(f)][row] = value;
    }
    if (!has(seen, kMillisecond)) return failed("no millisecond_counter");
    // Zero can stand for "no event yet", as an accepted event has at least the millisecond
    // counter's bit.
    if (fields_ == 0) {
      fields_ = seen;
      columns_.fields = seen;
    } else if (seen != fields_) {
      return failed("carries other fields than the first event of the series");
    }
    columns_.size = row + 1;
    ++count;
    if (columns_.full()) handOn(sink);
  }
  return {};
}

}  // namespace receive
