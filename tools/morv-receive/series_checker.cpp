/*
 * Turns a stream of messages into one summary per series, with current_ holding the series under
 * way. take() parses the meta part, sorts the message by its type, then opens a summary, adds a
 * batch to it or hands it out at the end message. A framing error does not stop the count: it
 * becomes text in the open series, or in the stray list when none is open. Messages must come in
 * order of arrival, since each batch number is checked against the batches counted so far.
 */
#include "morv-receive/series_checker.h"

#include <algorithm>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/format.h>


namespace receive {
namespace {


// Gives -1 when the key is absent or its value is not an integer (2.0 counts as absent), so
// callers need no separate error path.
std::int64_t integer(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return -1;
  if (const auto* i = v->if_int64()) return *i;
  if (const auto* u = v->if_uint64()) return static_cast<std::int64_t>(*u);
  return -1;
}

// The view points into `meta`, so the parsed value must outlive it.
std::string_view typeOf(const boost::json::object& meta) {
  const auto* type = meta.if_contains("type");
  return type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";
}

MessageKind kindOf(std::string_view type) {
  if (type == "series-start") return MessageKind::kStart;
  if (type == "events") return MessageKind::kBatch;
  if (type == "series-end") return MessageKind::kEnd;
  return MessageKind::kOther;
}

}  // namespace

std::optional<std::int64_t> countEvents(std::string_view data) {
  EventCounter counter;
  counter.add(data);
  return counter.count();
}

void SeriesChecker::problem(std::string text) {
  if (current_) {
    current_->problems.push_back(std::move(text));
  } else {
    stray_.push_back(std::move(text));
  }
}

MessageKind messageKind(std::string_view meta) {
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(meta, ec);
  if (ec || !parsed.is_object()) return MessageKind::kOther;
  return kindOf(typeOf(parsed.get_object()));
}

std::optional<SeriesSummary> SeriesChecker::take(std::string_view meta, const DataPart& data, Clock::time_point now) {
  // Cleared before parsing, so a message that fails to parse does not show the previous one's kind
  // or count.
  lastKind_ = MessageKind::kOther;
  lastCarried_.reset();
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(meta, ec);
  if (ec || !parsed.is_object()) {
    problem(fmt::format("meta part is not a JSON object: {:.80}", meta));
    return std::nullopt;
  }
  const auto& m = parsed.get_object();
  const std::string_view kind = typeOf(m);
  lastKind_ = kindOf(kind);

  if (lastKind_ == MessageKind::kStart) {
    // A series left open is abandoned; the new one carries the complaint.
    std::optional<std::string> unfinished;
    // The text is built while the old ID still exists, but reported after the replacement, because
    // problem() writes to whichever series is open.
    if (current_) {
      unfinished = fmt::format("series-start of series {} before the end of series {}", integer(m, "series_id"),
                               current_->seriesID);
    }
    current_ = SeriesSummary{};
    if (unfinished) problem(*unfinished);
    started_ = now;
    current_->seriesID = integer(m, "series_id");
    if (const auto* config = m.if_contains("config"); config != nullptr && config->is_object()) {
      if (const auto* f = config->get_object().if_contains("Filename"); f != nullptr && f->is_string()) {
        current_->filename = std::string(f->get_string());
      }
      current_->exposureNanoseconds = integer(config->get_object(), "ExposureTime");
    }
    if (data.bytes != 0) problem("series-start message with a data part");
    current_->bytes += static_cast<std::int64_t>(meta.size()) + data.bytes;
    return std::nullopt;
  }
  if (lastKind_ == MessageKind::kBatch) {
    if (!current_) {
      problem("batch outside a series");
      return std::nullopt;
    }
    auto& s = *current_;
    const auto number = integer(m, "batch_number");
    // The expected number follows the batches received, not the last number seen: after 1 and 3 it
    // is 3, so a following 4 is reported too.
    if (number != s.batches + 1) problem(fmt::format("batch {} arrived, expected {}", number, s.batches + 1));
    const auto announced = integer(m, "event_count");
    const auto carried = data.events;
    lastCarried_ = carried;
    // A missing event_count reads as -1, which matches no real count and is reported as well.
    if (!carried) {
      problem(fmt::format("batch {}: data part is not an event list", number));
    } else if (*carried != announced) {
      problem(fmt::format("batch {} says {} events, carries {}", number, announced, *carried));
    }
    s.batches += 1;
    s.events += carried.value_or(0);
    s.bytes += static_cast<std::int64_t>(meta.size()) + data.bytes;
    return std::nullopt;
  }
  if (lastKind_ == MessageKind::kEnd) {
    if (!current_) {
      problem("series-end outside a series");
      return std::nullopt;
    }
    if (data.bytes != 0) problem("series-end message with a data part");
    current_->bytes += static_cast<std::int64_t>(meta.size()) + data.bytes;
    current_->seconds = std::chrono::duration<double>(now - started_).count();
    // Moving from the summary leaves the optional engaged; the reset is what closes the series.
    auto done = std::move(*current_);
    current_.reset();
    return done;
  }
  problem(fmt::format("unknown message type {:?}", kind));
  return std::nullopt;
}

std::string summaryLine(const SeriesSummary& s) {
  // Avoids dividing by zero when start and end share a time; the printed seconds still show 0.000.
  const double seconds = s.seconds > 0 ? s.seconds : 1e-9;
  return fmt::format(
      "series {} complete: file={} exposure_ns={} batches={} events={} seconds={:.3f} events_per_second={:.0f} "
      "megabytes_per_second={:.1f} problems={}",
      s.seriesID, s.filename, s.exposureNanoseconds, s.batches, s.events, s.seconds,
      static_cast<double>(s.events) / seconds, static_cast<double>(s.bytes) / seconds / 1e6, s.problems.size());
}

}  // namespace receive
