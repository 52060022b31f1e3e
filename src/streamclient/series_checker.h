#pragma once
// Checks the framing of the event stream as a receiver sees it: each series is one series-start
// message, batches numbered 1, 2, 3, ... whose event counts match their events, and one
// series-end message. Every fault gives one complaint: a lost batch is one gap, however many
// batches follow it, and a series the sender left open is one cut-short series. A complaint that
// quotes the stream (a meta part, the series-end's error) quotes it through base::printable, so
// that every complaint is one line of plain text wherever it is printed or stored.

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "streamclient/event_parts.h"
#include "types/series_account.h"

namespace streamclient {

using Clock = std::chrono::steady_clock;

// What the service's series-end message says of the series (types/series_account.h); a sender
// that sends no account gives none.
using types::SeriesAccount;

// A series names at most this many problems; the rest are counted, in one last line.
inline constexpr std::size_t kMaxListedProblems = 32;

struct SeriesSummary {
  std::int64_t seriesID = 0;
  std::string filename;  // as the series-start carried it, unescaped
  std::int64_t exposureNanoseconds = 0;
  std::int64_t batches = 0;
  std::int64_t events = 0;
  std::int64_t bytes = 0;                // both parts of every message of the series
  double seconds = 0;                    // from the series-start message to the series-end message
  std::vector<std::string> problems;     // at most kMaxListedProblems, then one line for the rest
  std::int64_t unlistedProblems = 0;     // counted in that last line
  bool cutShort = false;                 // ended without its series-end message
  std::optional<SeriesAccount> account;  // the series-end's, where it carried one

  // The series is whole: the series-end arrived, nothing was wrong before it, and what the
  // service's account says was sent arrived, with nothing lost on the way.
  bool complete() const { return !cutShort && problems.empty(); }
  // Every problem found, listed or not.
  std::int64_t problemCount() const {
    return static_cast<std::int64_t>(problems.size()) - (unlistedProblems > 0 ? 1 : 0) + unlistedProblems;
  }
};

// The number of events in a batch's data part, {"events":[{...},{...}]}, or nothing when the
// part does not have that shape. Events are flat objects, so each opens one brace.
std::optional<std::int64_t> countEvents(std::string_view data);

enum class MessageKind { kStart, kBatch, kEnd, kOther };

// What a message's meta part says it is.
MessageKind messageKind(std::string_view meta);

// What the checker needs of a message beyond its meta part.
struct DataPart {
  std::int64_t bytes = 0;
  // For a batch: the events its data part carries (nothing when it is not an event list).
  std::optional<std::int64_t> events;
  // For a batch whose events were read into the series' products: how many were read. The
  // series counts these, so that its summary and its file count the same events.
  std::optional<std::int64_t> read;
  int frames = 2;  // 1: the data part never came
};

class SeriesChecker {
 public:
  // Takes one message; gives the summary of the series it ended: the one its series-end closed,
  // or the one a series-start found still open (cut short).
  std::optional<SeriesSummary> take(std::string_view meta, const DataPart& data, Clock::time_point now);
  // The same with the whole data part at hand.
  std::optional<SeriesSummary> take(std::string_view meta, std::string_view data, Clock::time_point now) {
    return take(meta, DataPart{static_cast<std::int64_t>(data.size()), countEvents(data), std::nullopt}, now);
  }
  // A batch of the open series whose data part was cut off (`read`: the events read from it): it
  // counts as a batch, as the series' products count it.
  void takeCutBatch(std::string_view meta, std::int64_t bytes, std::int64_t read);
  // Ends the open series without its series-end message; `why` (the series' own fault) is added
  // to its problems, where given. Nothing when no series is open.
  std::optional<SeriesSummary> cutShort(std::optional<std::string> why, Clock::time_point now);

  // What the last message taken was.
  MessageKind lastKind() const { return lastKind_; }
  // A fault found outside the messages' contents: it goes to the series under way, or to the
  // stray problems.
  void fault(std::string text) { problem(std::move(text)); }

  // The series under way, if any.
  const std::optional<SeriesSummary>& current() const { return current_; }
  // Seconds since the series under way began.
  double elapsed(Clock::time_point now) const { return std::chrono::duration<double>(now - started_).count(); }
  // Problems found outside any series (a batch or an end without a start, an unknown message):
  // the first kMaxListedProblems, and how many more came.
  const std::vector<std::string>& strayProblems() const { return stray_; }
  std::int64_t unlistedStrayProblems() const { return unlistedStray_; }

 private:
  void problem(std::string text);
  void open(const boost::json::object& meta, const DataPart& data, std::size_t metaBytes, Clock::time_point now);
  // What take does with each kind of message (`m`: the meta part parsed): a start gives the
  // series it cut short, if any; an end the series it closed.
  std::optional<SeriesSummary> takeStart(const boost::json::object& m, std::string_view meta, const DataPart& data,
                                         Clock::time_point now);
  void takeBatch(const boost::json::object& m, std::string_view meta, const DataPart& data);
  // The series-end's account checked against what arrived in `s`, the open series.
  void checkAccount(const boost::json::object& end, SeriesSummary& s);
  std::optional<SeriesSummary> takeEnd(const boost::json::object& m, std::string_view meta, const DataPart& data,
                                       Clock::time_point now);
  void batchNumber(std::int64_t number);
  // Ends the open series: at its series-end, or `cut` short (`why`: the fault that cut it).
  SeriesSummary close(Clock::time_point now, bool cut, std::optional<std::string> why = std::nullopt);

  std::optional<SeriesSummary> current_;
  Clock::time_point started_{};
  MessageKind lastKind_ = MessageKind::kOther;
  std::vector<std::string> stray_;
  std::int64_t unlistedStray_ = 0;
  // The open series' batch numbers: the one expected next, and the ones skipped so far (first
  // to last, inclusive). A skipped batch that comes later is out of order, not lost, so gaps are
  // told only when the series ends.
  std::int64_t nextNumber_ = 1;
  std::map<std::int64_t, std::int64_t> missing_;
  // Batches and an end outside a series follow one another when a start went missing: the run of
  // them is one fault, named at its first message.
  bool strayRun_ = false;
};

// How the series ended, in one word of its summary: "cut short" without its series-end (the
// receiver stopped, the sender went away); "failed" where the series-end's account says so or
// names an error; "incomplete" where anything else was wrong; "stopped" where the account says a
// stop request ended it; else "complete". Only "complete" and "stopped" are whole series.
std::string_view summaryWord(const SeriesSummary& s);

// "series 1 complete: file=/data/x.h5 exposure_ns=1000000000 batches=3 events=300000 seconds=3.012
// events_per_second=99601 megabytes_per_second=8.6 problems=0", with summaryWord's word. The file
// name is the series-start's, escaped by base::printable: always one line.
std::string summaryLine(const SeriesSummary& s);

}  // namespace streamclient
