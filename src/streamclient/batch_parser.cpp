#include "streamclient/batch_parser.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <bit>
#include <cstring>
#include <optional>

namespace streamclient {
namespace {

constexpr std::string_view kPrefix = "{\"events\":[";
constexpr std::string_view kSuffix = "]}";
constexpr std::size_t kChunkBytes = std::size_t{256} * 1024;  // about 3,000 events, well inside the L2 cache
constexpr std::size_t kLongestEvent = 4096;                   // a well-formed event is below 300 bytes
// {"millisecond_counter":0}: the events of a chunk are at most its bytes over this.
constexpr std::size_t kShortestEvent = 25;

// The field a key names, or kFieldCount for a key no event has. Keys differ in length except
// x, y and t, so the length picks the one candidate to compare with.
types::Field fieldOf(std::string_view key) {
  types::Field f = types::kFieldCount;
  switch (key.size()) {
    case 1:
      return key[0] == 'x' ? types::kX : key[0] == 'y' ? types::kY : key[0] == 't' ? types::kT : types::kFieldCount;
    case 7:
      f = types::kChannel;
      break;
    case 8:
      f = types::kTimeTag;
      break;
    case 9:
      f = types::kTimeData;
      break;
    case 12:
      f = types::kSignCounter;
      break;
    case 13:
      f = types::kStartCounter;
      break;
    case 19:
      f = types::kMillisecond;
      break;
    default:
      return types::kFieldCount;
  }
  return key == types::kFieldNames[static_cast<std::size_t>(f)] ? f : types::kFieldCount;
}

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
      const std::size_t close = events.find('}', pos + kChunkBytes);
      if (close != std::string_view::npos && close - (pos + kChunkBytes) > kLongestEvent) return CutFault::kLong;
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

// The key that starts at `raw`, up to its closing quote within `end`; nothing without one.
std::optional<std::string_view> keyAt(const char* raw, const char* end) {
  // Keys are short: a plain loop beats a call to memchr.
  const char* quote = raw;
  while (quote < end && *quote != '"') ++quote;
  if (quote == end) return std::nullopt;
  return std::string_view(raw, static_cast<std::size_t>(quote - raw));
}

}  // namespace

struct BatchParser::Engine {
  simdjson::ondemand::parser parser{kChunkBytes + kLongestEvent + 2};
};

BatchParser::BatchParser(std::size_t sliceEvents, std::size_t helpers)
    : engine_(std::make_unique<Engine>()),
      sliceEvents_(std::max<std::size_t>(sliceEvents, 1)),
      buffer_(kChunkBytes + kLongestEvent + 2 + simdjson::SIMDJSON_PADDING),
      pool_(helpers > 0 ? std::make_unique<base::WorkPool>(helpers) : nullptr),
      columns_(sliceEvents_) {
  for (std::size_t i = 0; pool_ && i <= helpers; ++i) {
    results_.push_back({types::Columns((kChunkBytes + kLongestEvent) / kShortestEvent + 1), 0});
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

void BatchParser::learn(std::size_t position, types::Field f) {
  const auto name = types::kFieldNames[static_cast<std::size_t>(f)];
  std::array<char, Expected::kWindow> bytes{};
  std::array<unsigned char, Expected::kWindow> mask{};
  std::memcpy(bytes.data(), name.data(), name.size());
  bytes[name.size()] = '"';
  std::memset(mask.data(), 0xFF, name.size() + 1);
  auto& e = order_[position];
  std::memcpy(e.bytes.data(), bytes.data(), Expected::kWindow);
  std::memcpy(e.mask.data(), mask.data(), Expected::kWindow);
  e.field = f;
  e.length = static_cast<std::uint32_t>(name.size() + 1);
  ordered_ = position + 1;
}

std::size_t BatchParser::parseFast(std::string_view events, types::Columns& into, std::int64_t& count,
                                   const Sink* sink) {
  if (fields_ == 0 || ordered_ != static_cast<std::size_t>(std::popcount(fields_))) return 0;
  const char* const begin = events.data();
  const char* const end = begin + events.size();
  const char* p = begin;
  const char* done = begin;  // after the last event read whole, with what follows it checked
  while (p < end && *p == '{') {
    ++p;
    const std::size_t row = into.size;
    for (std::size_t k = 0; k < ordered_; ++k) {
      const auto& e = order_[k];
      const std::size_t key = e.length;
      // '"', the key and its quote, ':', at least one digit
      if (static_cast<std::size_t>(end - p) < key + 3 || *p != '"' || p[key + 1] != ':') {
        return static_cast<std::size_t>(done - begin);
      }
      // Near the chunk's end the window would read past it: there the key's own bytes are compared.
      if (static_cast<std::size_t>(end - p) > Expected::kWindow) {
        if (!e.matches(p + 1)) return static_cast<std::size_t>(done - begin);
      } else if (std::memcmp(p + 1, e.bytes.data(), key) != 0) {
        return static_cast<std::size_t>(done - begin);
      }
      p += key + 2;
      const char* digits = p;
      std::uint64_t value = 0;
      // Up to eight digits at once, without a branch per digit (the fields are mostly that short).
      if (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t x = word ^ 0x3030303030303030ULL;  // digits become 0..9
        const std::uint64_t odd = (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
        const int n = odd == 0 ? 8 : std::countr_zero(odd) / 8;
        if (n > 0) {
          std::uint64_t v = x << (8 * (8 - n));  // the digits at the top, zeros before them
          v = (v & 0x0F0F0F0F0F0F0F0FULL) * 2561 >> 8;
          v = (v & 0x00FF00FF00FF00FFULL) * 6553601 >> 16;
          value = (v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL >> 32;
          p += n;
        }
      }
      // Nineteen digits always fit 64 bits; a twentieth may not.
      const char* sure = end - digits > 19 ? digits + 19 : end;
      while (p < sure && static_cast<unsigned char>(*p - '0') < 10) {
        value = value * 10 + static_cast<unsigned>(*p++ - '0');
      }
      if (p == sure && p < end && static_cast<unsigned char>(*p - '0') < 10) {
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(*p - '0'), &value)) {
          return static_cast<std::size_t>(done - begin);
        }
        ++p;
      }
      // JSON has no leading zeros; a value ends with the comma before the next key or the brace.
      const char closing = k + 1 < ordered_ ? ',' : '}';
      if (p == digits || (*digits == '0' && p - digits > 1) || p == end || *p != closing) {
        return static_cast<std::size_t>(done - begin);
      }
      ++p;
      into.values[static_cast<std::size_t>(e.field)][row] = value;
    }
    // The event counts once what follows it is known to be the next event or the chunk's end.
    if (p != end && (*p != ',' || p + 1 == end || p[1] != '{')) return static_cast<std::size_t>(done - begin);
    into.size = row + 1;
    ++count;
    if (p != end) ++p;
    done = p;
    if (into.full()) {
      if (sink == nullptr) break;  // the caller reads on from here
      handOn(*sink);
    }
  }
  return static_cast<std::size_t>(done - begin);
}

void BatchParser::begin() {
  count_ = 0;
  status_ = {};
  opened_ = false;
  closed_ = false;
}

void BatchParser::feed(std::string_view part, const Sink& sink) {
  if (!status_) return;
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
      r.read = parseFast(chunks[first + i], r.rows, read, nullptr);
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

base::Status BatchParser::parseChunk(std::string_view chunk, std::int64_t& count, const Sink& sink) {
  namespace od = simdjson::ondemand;
  chunk.remove_prefix(parseFast(chunk, columns_, count, &sink));
  if (chunk.empty()) return {};
  buffer_[0] = '[';
  std::memcpy(buffer_.data() + 1, chunk.data(), chunk.size());
  buffer_[chunk.size() + 1] = ']';
  std::memset(buffer_.data() + chunk.size() + 2, 0, simdjson::SIMDJSON_PADDING);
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
    types::FieldSet seen = 0;
    if (fields_ == 0) ordered_ = 0;  // the order is learnt from the first whole event
    std::size_t position = 0;        // keys read so far in this event
    for (auto member : event) {
      od::field field;
      if (auto e = std::move(member).get(field)) return failed(simdjson::error_message(e));
      // The key as written, up to its closing quote: a key with escapes matches no field anyway.
      // The document is followed by simdjson's padding, so the compare window stays in the buffer.
      const char* raw = field.key().raw();
      types::Field f = types::kFieldCount;
      std::string_view key;
      if (position < ordered_) {
        const auto& e = order_[position];
        if (e.matches(raw)) {
          f = e.field;
          key = types::kFieldNames[static_cast<std::size_t>(f)];
        }
      }
      if (f == types::kFieldCount) {
        const auto written = keyAt(raw, bufferEnd);
        if (!written) return failed("unterminated key");
        key = *written;
        f = fieldOf(key);
        if (f == types::kFieldCount) return failed(fmt::format("unknown key {:?}", key));
        if (fields_ == 0 && ordered_ == position && position < order_.size()) learn(position, f);
      }
      if (types::has(seen, f)) return failed(fmt::format("key {:?} twice", key));
      seen = static_cast<types::FieldSet>(seen | types::bit(f));
      ++position;
      std::uint64_t value;
      if (auto e = field.value().get_uint64().get(value)) {
        return failed(fmt::format("{} is not an unsigned integer: {}", key, simdjson::error_message(e)));
      }
      columns_.values[static_cast<std::size_t>(f)][row] = value;
    }
    if (!types::has(seen, types::kMillisecond)) return failed("no millisecond_counter");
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

}  // namespace streamclient
