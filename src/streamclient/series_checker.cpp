/*
 * Turns a stream of messages into one summary per series. Each message's JSON is parsed and
 * dispatched by its type: a start fills a fresh current_, batches add to its totals and number
 * bookkeeping, and an end compares the sender's account with those totals before close() moves the
 * summary out to the caller. Complaints go through problem(), which looks at current_ at that
 * moment, so whether a fault is raised before or after opening or closing decides which series
 * carries it. A cut series leaves by the same close(), and the free functions at the end put a
 * finished summary into words.
 */
#include "streamclient/series_checker.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

#include "base/printable.h"
#include "types/stream_keys.h"

namespace streamclient {
namespace {

// Gaps kept back until the series ends; beyond these (a stream of nonsense numbers) each gap is
// told at once, so memory stays bounded.
constexpr std::size_t kMaxHeldGaps = 1024;

// A string, a null or a number parsed as a double, such as 3.0, gives nothing, just like an absent
// key. So does an unsigned value above the int64 maximum, which the cast would otherwise turn
// negative.
std::optional<std::int64_t> integer(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->if_int64()) return *i;
  if (const auto* u = v->if_uint64(); u != nullptr && *u <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// The view points into `meta`, so the parsed value must outlive it.
std::string_view typeOf(const boost::json::object& meta) {
  const auto* type = meta.if_contains(types::stream::kType);
  return type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";
}

MessageKind kindOf(std::string_view type) {
  if (type == types::stream::kSeriesStart) return MessageKind::kStart;
  if (type == types::stream::kBatch) return MessageKind::kBatch;
  if (type == types::stream::kSeriesEnd) return MessageKind::kEnd;
  return MessageKind::kOther;
}

std::string gapText(std::int64_t first, std::int64_t last) {
  return first == last ? fmt::format("batch {} missing", first) : fmt::format("batches {} to {} missing", first, last);
}

// The start of a meta part, as a fault quotes it: its first 80 characters, escaped (it may be
// anything a sender wrote, newlines and terminal escapes too).
std::string quotedMeta(std::string_view meta) { return base::printable(fmt::format("{:.80}", meta)); }

// A message with other than two frames; nothing for a well-framed one.
std::optional<std::string> framesFault(std::string_view meta, const DataPart& data) {
  if (data.frames == 1) return fmt::format("message with one frame ({} bytes): {}", meta.size(), quotedMeta(meta));
  if (data.frames > 2) return fmt::format("message with {} frames: {}", data.frames, quotedMeta(meta));
  return std::nullopt;
}

}  // namespace

// The whole part goes through the incremental counter as a single piece.
std::optional<std::int64_t> countEvents(std::string_view data) {
  EventCounter counter;
  counter.add(data);
  return counter.count();
}

// Parses with an error code, so malformed JSON gives kOther instead of an exception. No checker
// state is touched.
MessageKind messageKind(std::string_view meta) {
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(meta, ec);
  if (ec || !parsed.is_object()) return MessageKind::kOther;
  return kindOf(typeOf(parsed.get_object()));
}

// The cap holds separately for the open series and for the strays. With 35 problems in a series,
// 32 are listed and 3 only counted; close() then adds "and 3 more problems", and problemCount()
// gives 33 - 1 + 3 = 35.
void SeriesChecker::problem(std::string text) {
  if (current_) {
    auto& s = *current_;
    if (s.problems.size() < kMaxListedProblems) {
      s.problems.push_back(std::move(text));
    } else {
      ++s.unlistedProblems;
    }
  } else if (stray_.size() < kMaxListedProblems) {
    stray_.push_back(std::move(text));
  } else {
    ++unlistedStray_;
  }
}

void SeriesChecker::open(const boost::json::object& m, const DataPart& data, std::size_t metaBytes,
                         Clock::time_point now) {
  // Set before anything is checked, so that the complaints below land on the new series and not
  // among the strays. Whatever was in current_ is overwritten, so a series still open must be
  // closed first.
  current_ = SeriesSummary{};
  started_ = now;
  nextNumber_ = 1;
  missing_.clear();
  strayRun_ = false;
  auto& s = *current_;
  // Missing fields are gathered so that they make one complaint. A start with an ID but no config
  // gives "series-start without config.Filename, config.ExposureTime".
  std::vector<std::string_view> lacking;
  const auto id = integer(m, types::stream::kSeriesID);
  if (id) {
    s.seriesID = *id;
  } else {
    lacking.push_back("series_id");
  }
  const auto* config = m.if_contains(types::stream::kConfig);
  const auto* c = config != nullptr ? config->if_object() : nullptr;
  const auto* f = c != nullptr ? c->if_contains(types::stream::kFilename) : nullptr;
  if (f != nullptr && f->is_string()) {
    s.filename = std::string(f->get_string());
  } else {
    lacking.push_back("config.Filename");
  }
  const auto exposure = c != nullptr ? integer(*c, types::stream::kExposureTime) : std::nullopt;
  if (exposure) {
    s.exposureNanoseconds = *exposure;
  } else {
    lacking.push_back("config.ExposureTime");
  }
  if (!lacking.empty()) problem(fmt::format("series-start without {}", fmt::join(lacking, ", ")));
  s.bytes = static_cast<std::int64_t>(metaBytes) + data.bytes;
}

// Sorts a batch number into expected, ahead or already passed. After 1 and 2, batch 5 finds
// nextNumber_ at 3, holds the gap 3 to 4 and moves nextNumber_ to 6. nextNumber_ only grows while
// a series is open, so a late batch never moves it back.
void SeriesChecker::batchNumber(std::int64_t number) {
  // Callers pass 0 for a number they could not read. The int64 maximum is refused because the
  // steps below add 1 to the number, which would overflow.
  if (number < 1 || number == std::numeric_limits<std::int64_t>::max()) {
    problem("batch without a valid batch_number");
    return;
  }
  if (number == nextNumber_) {
    ++nextNumber_;
    return;
  }
  if (number > nextNumber_) {
    if (missing_.size() < kMaxHeldGaps) {
      missing_.emplace(nextNumber_, number - 1);
    } else {
      problem(gapText(nextNumber_, number - 1));
    }
    nextNumber_ = number + 1;
    return;
  }
  // A number already passed: a batch that was taken for lost and comes late, or one that came twice.
  if (auto gap = missing_.upper_bound(number); gap != missing_.begin()) {
    // upper_bound finds the first gap that starts after `number`, so the one before it is the last
    // that starts at or below it. Held gaps do not overlap, so no other can contain the number.
    --gap;
    // Copied, not bound by reference, because the erase below destroys the map entry.
    const auto [first, last] = *gap;
    if (number <= last) {
      missing_.erase(gap);
      // What is left of the gap on either side stays missing: batch 5 arriving into the gap 3 to 7
      // leaves 3 to 4 and 6 to 7.
      if (first < number) missing_.emplace(first, number - 1);
      if (number < last) missing_.emplace(number + 1, last);
      problem(fmt::format("batch {} out of order, after batch {}", number, nextNumber_ - 1));
      return;
    }
  }
  // Reached when no held gap contains the number.
  problem(fmt::format("batch {} twice", number));
}

SeriesSummary SeriesChecker::close(Clock::time_point now, bool cut, std::optional<std::string> why) {
  if (!current_) return {};  // nothing open: its callers close only an open series
  // Gaps, then `why`, then the count of unlisted problems: that count is final only once the first
  // two have been through problem().
  for (const auto& [first, last] : missing_) problem(gapText(first, last));
  if (why) problem(std::move(*why));
  if (const auto more = current_->unlistedProblems; more > 0) {
    // Pushed directly, since problem() would only count this line as one more unlisted problem
    // when the list is full.
    current_->problems.push_back(fmt::format("and {} more problem{}", more, more == 1 ? "" : "s"));
  }
  current_->cutShort = cut;
  missing_.clear();
  nextNumber_ = 1;
  current_->seconds = std::chrono::duration<double>(now - started_).count();
  auto done = std::move(*current_);
  // Moving from the value leaves the optional engaged, so without the reset the series would still
  // look open.
  current_.reset();
  return done;
}

std::optional<SeriesSummary> SeriesChecker::take(std::string_view meta, const DataPart& data, Clock::time_point now) {
  // Set first, so that a meta part that fails to parse does not leave the previous message's kind
  // behind.
  lastKind_ = MessageKind::kOther;
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(meta, ec);
  if (ec || !parsed.is_object()) {
    problem(fmt::format("meta part is not a JSON object: {}", quotedMeta(meta)));
    return std::nullopt;
  }
  const auto& m = parsed.get_object();
  const std::string_view kind = typeOf(m);
  lastKind_ = kindOf(kind);
  switch (lastKind_) {
    case MessageKind::kStart:
      return takeStart(m, meta, data, now);
    case MessageKind::kBatch:
      takeBatch(m, meta, data);
      return std::nullopt;
    case MessageKind::kEnd:
      return takeEnd(m, meta, data, now);
    case MessageKind::kOther:
      break;
  }
  // The type is printed in fmt's debug form, quoted and escaped, because it is the sender's text.
  // The message adds nothing to the series' byte count.
  problem(fmt::format("unknown message type {:?}", kind));
  return std::nullopt;
}

std::optional<SeriesSummary> SeriesChecker::takeStart(const boost::json::object& m, std::string_view meta,
                                                      const DataPart& data, Clock::time_point now) {
  // A start is the one message that always opens a series, however malformed, so that a
  // receiver waiting for N series is never left waiting by it.
  std::optional<SeriesSummary> ended;
  if (current_) {
    const auto id = integer(m, types::stream::kSeriesID);
    // The old series must be closed before open() overwrites it; the ID in the complaint is the
    // new start's, the one that interrupted it.
    ended = close(
        now, true,
        fmt::format("cut short: series-start{} before its series-end", id ? fmt::format(" of series {}", *id) : ""));
  }
  open(m, data, meta.size(), now);
  if (const auto framing = framesFault(meta, data)) problem(*framing);
  // Checked only for two frames, so that a wrong frame count is not complained of a second time.
  if (data.frames == 2 && data.bytes != 0) problem("series-start message with a data part");
  return ended;
}

void SeriesChecker::takeBatch(const boost::json::object& m, std::string_view meta, const DataPart& data) {
  if (!current_) {
    // Only the first batch of a run is told. The run ends at a series-end or when a series opens,
    // after which another stray is a new fault.
    if (!strayRun_) problem("batch outside a series");
    strayRun_ = true;
    return;
  }
  auto& s = *current_;
  if (const auto framing = framesFault(meta, data)) problem(*framing);
  const auto number = integer(m, types::stream::kBatchNumber);
  batchNumber(number.value_or(0));
  // A batch without its data part is not counted (nor read into the products); its number
  // is, so that the batches after it are not blamed.
  if (data.frames == 1) return;
  const auto announced = integer(m, types::stream::kEventCount);
  const auto carried = data.events;
  const auto name = number ? fmt::format("batch {}", *number) : std::string("batch");
  // At most one of these three complaints is made for a batch. The comparison uses the events
  // carried, not those read, so a reader that skips events causes no mismatch here.
  if (!carried) {
    problem(fmt::format("{}: data part is not an event list", name));
  } else if (!announced) {
    problem(fmt::format("{} without an event_count", name));
  } else if (*carried != *announced) {
    problem(fmt::format("{} says {} events, carries {}", name, *announced, *carried));
  }
  s.batches += 1;
  // The events read win over the events carried, and a part that is no event list and was not read
  // adds 0. If 200 events are carried and 199 read, the series counts 199.
  s.events += data.read.value_or(carried.value_or(0));
  s.bytes += static_cast<std::int64_t>(meta.size()) + data.bytes;
}

std::optional<SeriesSummary> SeriesChecker::takeEnd(const boost::json::object& m, std::string_view meta,
                                                    const DataPart& data, Clock::time_point now) {
  if (!current_) {
    // The end of a run of strays is part of the fault named at its first message.
    if (!strayRun_) problem("series-end outside a series");
    strayRun_ = false;
    return std::nullopt;
  }
  if (const auto framing = framesFault(meta, data)) problem(*framing);
  if (data.frames == 2 && data.bytes != 0) problem("series-end message with a data part");
  auto& s = *current_;
  s.bytes += static_cast<std::int64_t>(meta.size()) + data.bytes;
  // Must come after this message's complaints and before close(), which moves the summary that `s`
  // refers to.
  checkAccount(m, s);
  return close(now, false);
}

void SeriesChecker::checkAccount(const boost::json::object& end, SeriesSummary& s) {
  namespace keys = types::stream;
  // A sender that gives no account at all is judged by the framing alone.
  if (!end.contains(keys::kEnded) && !end.contains(keys::kBatches) && !end.contains(keys::kNotDelivered)) return;
  const auto batches = integer(end, keys::kBatches);
  const auto events = integer(end, keys::kEvents);
  const auto notDelivered = integer(end, keys::kNotDelivered);
  const auto* ended = end.if_contains(keys::kEnded);
  const auto* error = end.if_contains(keys::kError);
  // One unreadable field discards the whole account: s.account stays empty and none of the
  // comparisons below are made.
  if (!batches || !events || !notDelivered || ended == nullptr || !ended->is_string() ||
      (error != nullptr && !error->is_string())) {
    problem("series-end with an account that cannot be read");
    return;
  }
  // An account without a readable series ID takes the open series' own, so the ID comparison below
  // then finds no difference.
  s.account = SeriesAccount{integer(end, keys::kSeriesID).value_or(s.seriesID),
                            *batches,
                            *events,
                            *notDelivered,
                            std::string(ended->get_string()),
                            error != nullptr ? std::string(error->get_string()) : std::string()};
  const auto& a = *s.account;
  if (a.seriesID != s.seriesID) problem(fmt::format("series-end of series {}", a.seriesID));
  if (a.notDelivered > 0) problem(fmt::format("the service could not deliver {} events", a.notDelivered));
  if (a.batches != s.batches || a.events != s.events) {
    problem(fmt::format("the service sent {} batches with {} events, {} batches with {} events arrived", a.batches,
                        a.events, s.batches, s.events));
  }
  if (!a.error.empty()) problem(fmt::format("the series ended with an error: {}", base::printable(a.error)));
}

// The announced event count is not compared, since a part that was cut off may well hold fewer.
// The cut itself is not recorded as a problem here, and an unreadable meta part is treated as an
// invalid batch number.
void SeriesChecker::takeCutBatch(std::string_view meta, std::int64_t bytes, std::int64_t read) {
  if (!current_) return;
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(meta, ec);
  const auto* m = !ec ? parsed.if_object() : nullptr;
  batchNumber(m != nullptr ? integer(*m, types::stream::kBatchNumber).value_or(0) : 0);
  current_->batches += 1;
  current_->events += read;
  current_->bytes += static_cast<std::int64_t>(meta.size()) + bytes;
}

std::optional<SeriesSummary> SeriesChecker::cutShort(std::optional<std::string> why, Clock::time_point now) {
  // Without this, close() would hand back a default summary that looks like a real series 0.
  if (!current_) return std::nullopt;
  return close(now, true, std::move(why));
}

// The order of the tests decides. An account's error is also listed as a problem, so "failed" has
// to be tested before "incomplete"; a stopped series that lost a batch is "incomplete", because
// "stopped" is tested after the problems.
std::string_view summaryWord(const SeriesSummary& s) {
  if (s.cutShort) return "cut short";
  if (s.account && (s.account->ended == types::stream::kFailed || !s.account->error.empty())) return "failed";
  if (!s.problems.empty()) return "incomplete";
  if (s.account && s.account->ended == types::stream::kStopped) return "stopped";
  return "complete";
}

std::string summaryLine(const SeriesSummary& s) {
  // Keeps the rates from dividing by zero when a series starts and ends on the same clock reading.
  // The line still prints the measured s.seconds.
  const double seconds = s.seconds > 0 ? s.seconds : 1e-9;
  return fmt::format(
      "series {} {}: file={} exposure_ns={} batches={} events={} seconds={:.3f} events_per_second={:.0f} "
      "megabytes_per_second={:.1f} problems={}",
      s.seriesID, summaryWord(s), base::printable(s.filename), s.exposureNanoseconds, s.batches, s.events, s.seconds,
      static_cast<double>(s.events) / seconds, static_cast<double>(s.bytes) / seconds / 1e6, s.problemCount());
}

}  // namespace streamclient
