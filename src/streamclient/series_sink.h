#pragma once
// What a receiver makes of the series in the stream: the SeriesAssembler takes the stream's
// messages as they arrive, checks their framing and tells its sink what they amount to, in order.
// A batch's data part reaches the sink while it arrives, in parts that each end where an event
// ends (event_parts.h), so that no batch is ever held whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "streamclient/series_checker.h"

namespace streamclient {

// What the sink made of a batch's events.
struct BatchRead {
  // The events it read into the series, where it reads the series' batches: the series counts
  // these, so that its summary and the sink's products count the same events. Nothing where the
  // sink reads none of them; the checker's own count stands.
  std::optional<std::int64_t> read{};
  // What was wrong with the events, for the series' problems.
  std::optional<std::string> fault{};
  // The events the data part carries, where the sink counts them (countsEvents).
  std::optional<std::int64_t> carried{};
};

class SeriesSink {
 public:
  virtual ~SeriesSink() = default;

  // A series-start opened `series`; a series it found open has ended before.
  virtual void seriesStarted(const SeriesSummary& series) = 0;
  // A batch message begins; `ofOpenSeries` when it belongs to the series under way. Gives
  // whether the sink wants its data part, which batchPart then gets (`first` with the part that
  // holds the data part's opening) and batchEnds closes.
  virtual bool batchBegins(bool ofOpenSeries) = 0;
  virtual void batchPart(std::string_view part, bool first) = 0;
  // `carried`: the events the data part carries, -1 where it is no event list or was cut off (a
  // fault the series has already, so the sink's own is not added then).
  virtual BatchRead batchEnds(std::int64_t carried) = 0;
  // Whether the sink counts the events of the batch whose data part it takes (asked once
  // batchBegins gave true): a sink that reads every event knows how many there are, and the
  // assembler then checks the data part's outer shape only. batchEnds is given -1 for `carried`
  // and gives its own count back, and for a batch cut off what it read of it.
  virtual bool countsEvents() const { return false; }
  // A series ended: with its series-end, or cut short (another series began, the connection
  // ended or failed, the sink itself asked).
  virtual void seriesEnded(const SeriesSummary& done) = 0;
  // A fault outside any series, named once.
  virtual void strayProblem(const std::string& problem) = 0;

  // After each whole message, once the above were told; `batch` when it was a batch.
  virtual void messageTaken(bool batch, Clock::time_point now) {
    (void)batch;
    (void)now;
  }
  // After a fault of the stream was told.
  virtual void streamFaultTaken(Clock::time_point now) { (void)now; }
};

}  // namespace streamclient
