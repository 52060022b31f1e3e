#pragma once
// What the acquisition task keeps while its series runs: the decoder, the millisecond count, the
// batch being filled and its number, and the count of events that could not be delivered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "decoder/decoder.h"
#include "sdk/sctdc_codes.h"
#include "streamer/batch.h"
#include "streamer/message_data.h"
#include "streamer/series.h"
#include "streamer/statistics.h"

namespace streamer {

// Pacing of the reads. The device answers a read at once with whatever it holds, so a loop that
// reads again straight away spins at moderate rates: each read brings the few words made while
// the last one was handled, and the per-read costs (status query, the library's lock and clock,
// the loop's own checks) are paid for a handful of events. After a read that brought only a few
// words the loop pauses, so that the next read brings thousands at a few million events per
// second. "A few" is a small fixed count rather than "less than a full buffer": a library that
// hands out its data in blocks smaller than the buffer would otherwise pause after every block
// and cap the rate. A read with more words is followed by the next one at once, so the pause
// never slows a backlog down; while the loop keeps up, the reads shrink until one brings few.
// A pause costs a sleep and a wake-up, about 9 microseconds of CPU on a virtual machine (the
// context switches, measured with perf at 1 M events/s), plus the per-read costs above: 5 ms
// spreads them over 5,000 events at 1 M events/s, where 2 ms measured about 2 ns more per event.
// It adds at most 5 ms of latency, far inside the batch period and the device's own buffering,
// and a stop request waits at most that much longer.
inline constexpr std::chrono::milliseconds kReadPause{5};
inline constexpr std::size_t kFewWords = 512;
inline bool readBroughtFew(const std::vector<std::uint64_t>& words) { return words.size() < kFewWords; }

// A batch goes out once a batch period has passed, or once its data part holds this many bytes,
// whichever comes first: at high rates a second's batch would be gigabytes, all of it held by the
// service while it is filled and sent, and by the receiver while it reads it. Batches of this size
// keep what both hold to a few of them, and the pages of one that went out are written again by
// the next (a page fresh from the kernel costs more to clear than the batch costs to write). A
// batch passes the bound by at most one read's events, since the bound is looked at after each.
inline constexpr std::size_t kBatchBytesBound = std::size_t{64} << 20;

using sctdc::isSpecialWord;

// The event words among `words`.
inline std::int64_t countEvents(const std::vector<std::uint64_t>& words) {
  std::int64_t events = 0;
  for (const std::uint64_t word : words) events += isSpecialWord(word) ? 0 : 1;
  return events;
}

struct Acquisition {
  Acquisition(std::int64_t id, const Series::Origin& o, const decoder::FieldDecoder& d, Batch& b, StatisticsCounters& s)
      : seriesID(id), origin(o), decode(d), batch(b), stats(s) {}

  const std::int64_t seriesID;
  const Series::Origin origin;
  const decoder::FieldDecoder decode;
  std::chrono::steady_clock::time_point batchStart = std::chrono::steady_clock::now();
  std::int64_t milliseconds = 0;
  Batch& batch;
  std::int64_t batchNumber = 1;
  std::vector<std::uint64_t> words;
  // A batch whose send a stop request cut short; the stop path sends it first.
  std::optional<MessageData> pending;
  // Events read from the device that did not reach the output, each time logged with its count.
  std::int64_t undelivered = 0;
  // Batch messages the output took, and their events: the series-end's account.
  std::int64_t batchesSent = 0;
  std::int64_t eventsSent = 0;
  StatisticsCounters& stats;

  // Events that will not reach the output.
  void lose(std::int64_t events) {
    undelivered += events;
    StatisticsCounters::add(stats.eventsNotDelivered, events);
  }

  // Special words counted or logged, events into the batch. When the batch cannot grow, the
  // events from there on are counted as not delivered and the error is given.
  base::Status take(const std::vector<std::uint64_t>& read) {
    std::int64_t decoded = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
      const std::uint64_t word = read[i];
      switch (word) {
        case sctdc::kMillisecondMarker:
          ++milliseconds;
          break;
        case sctdc::kStatisticsDivider:
          base::log("Special event: statistics divider");
          break;
        case sctdc::kMeasurementDivider:
          base::log("Special event: measurement divider");
          break;
        default: {
          types::Event event = decode.Decode(word);
          event.MillisecondCounter = milliseconds;
          ++decoded;
          if (auto added = batch.Add(event); !added) {
            std::int64_t lost = 0;
            for (std::size_t j = i; j < read.size(); ++j) lost += isSpecialWord(read[j]) ? 0 : 1;
            base::log("ERROR: {} events of a read not sent: {}", lost, added.error().text());
            lose(lost);
            StatisticsCounters::add(stats.events, decoded);
            return added;
          }
        }
      }
    }
    StatisticsCounters::add(stats.events, decoded);
    return {};
  }
};

}  // namespace streamer
