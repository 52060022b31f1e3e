#pragma once
// Checks the framing of the event stream as a receiver sees it: each series is one series-start
// message, batches numbered 1, 2, 3, ... whose event counts match their events, and one
// series-end message.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv-receive/event_parts.h"

namespace receive {

using Clock = std::chrono::steady_clock;

struct SeriesSummary {
  std::int64_t seriesID = 0;
  std::string filename;
  std::int64_t exposureNanoseconds = 0;
  std::int64_t batches = 0;
  std::int64_t events = 0;
  std::int64_t bytes = 0;  // both parts of every message of the series
  double seconds = 0;      // from the series-start message to the series-end message
  std::vector<std::string> problems;
};

// The number of events in a batch's data part, {"events":[{...},{...}]}, or nothing when the
// part does not have that shape. Events are flat objects, so each opens one brace.
std::optional<std::int64_t> countEvents(std::string_view data);

enum class MessageKind { kStart, kBatch, kEnd, kOther };

// What a message's meta part says it is.
MessageKind messageKind(std::string_view meta);

// What the checker needs of a message's data part: its size, and for a batch the events it
// carries (nothing when it is not an event list).
struct DataPart {
  std::int64_t bytes = 0;
  std::optional<std::int64_t> events;
};

class SeriesChecker {
 public:
  // Takes one message; gives the series' summary when the message ended a series.
  std::optional<SeriesSummary> take(std::string_view meta, const DataPart& data, Clock::time_point now);
  // The same with the whole data part at hand.
  std::optional<SeriesSummary> take(std::string_view meta, std::string_view data, Clock::time_point now) {
    return take(meta, DataPart{static_cast<std::int64_t>(data.size()), countEvents(data)}, now);
  }

  // What the last message taken was, and for a batch the events its data part carried (nothing
  // when the part is not an event list).
  MessageKind lastKind() const { return lastKind_; }
  std::optional<std::int64_t> lastCarried() const { return lastCarried_; }
  // A fault found outside the messages' contents (a message with one frame or three): it goes to
  // the series under way, or to the stray problems.
  void fault(std::string text) { problem(std::move(text)); }

  // The series under way, if any.
  const std::optional<SeriesSummary>& current() const { return current_; }
  // Seconds since the series under way began.
  double elapsed(Clock::time_point now) const { return std::chrono::duration<double>(now - started_).count(); }
  // Problems found outside any series (a batch or an end without a start, an unknown message).
  const std::vector<std::string>& strayProblems() const { return stray_; }

 private:
  void problem(std::string text);

  std::optional<SeriesSummary> current_;
  Clock::time_point started_{};
  MessageKind lastKind_ = MessageKind::kOther;
  std::optional<std::int64_t> lastCarried_;
  std::vector<std::string> stray_;
};

// "series 1 complete: file=/data/x.h5 exposure_ns=1000000000 batches=3 events=300000 seconds=3.012
// events_per_second=99601 megabytes_per_second=8.6 problems=0"
std::string summaryLine(const SeriesSummary& s);

}  // namespace receive
