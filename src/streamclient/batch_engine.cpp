// The full path of the batch parser: whatever the quick path leaves of a chunk is read with
// simdjson's on-demand parser, which names what is wrong with an event, if anything is.

#include "streamclient/batch_engine.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>

namespace streamclient {
namespace {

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

// The key that starts at `raw`, up to its closing quote within `end`; nothing without one.
std::optional<std::string_view> keyAt(const char* raw, const char* end) {
  // Keys are short: a plain loop beats a call to memchr.
  const char* quote = raw;
  while (quote < end && *quote != '"') ++quote;
  if (quote == end) return std::nullopt;
  return std::string_view(raw, static_cast<std::size_t>(quote - raw));
}

}  // namespace

std::size_t BatchParser::Engine::load(std::string_view chunk) {
  buffer[0] = '[';
  std::memcpy(buffer.data() + 1, chunk.data(), chunk.size());
  buffer[chunk.size() + 1] = ']';
  std::memset(buffer.data() + chunk.size() + 2, 0, simdjson::SIMDJSON_PADDING);
  return chunk.size() + 2;
}

base::Status BatchParser::parseChunk(std::string_view chunk, std::int64_t& count, const Sink& sink) {
  namespace od = simdjson::ondemand;
  chunk.remove_prefix(parseFast(chunk, columns_, count, &sink, scratch_));
  if (chunk.empty()) return {};
  const std::size_t size = engine_->load(chunk);
  const auto failed = [&](std::string_view what) { return base::fail(fmt::format("event {}: {}", count + 1, what)); };

  const char* bufferEnd = engine_->buffer.data() + size;
  od::document doc;
  if (auto e = engine_->parser.iterate(engine_->buffer.data(), size, engine_->buffer.size()).get(doc)) {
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
