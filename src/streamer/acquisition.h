#pragma once
// What a series' two threads keep while it runs: the reading thread reads the device and hands the
// words on (handover.h); the sending thread decodes them into batches and sends them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "decoder/decoder.h"
#include "sdk/sctdc_codes.h"
#include "sdk/sdk.h"
#include "streamer/batch.h"
#include "streamer/handover.h"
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
// never slows a backlog down; while the loop keeps up, the reads shrink until one brings few. (A
// device that makes words as fast as they are read is another matter: see deviceMakesWordsAsRead.)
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
// batch passes the bound by at most one read's words, since the bound is looked at after each.
inline constexpr std::size_t kBatchBytesBound = std::size_t{64} << 20;

using sctdc::isSpecialWord;

// The event words among `words`.
inline std::int64_t countEvents(std::span<const std::uint64_t> words) {
  std::int64_t events = 0;
  for (const std::uint64_t word : words) events += isSpecialWord(word) ? 0 : 1;
  return events;
}

// What the reading thread keeps: the words of the last read, when the batch period began, the
// device's clock as its millisecond markers tell it, and the events it read and could not hand on
// (left in a failed device, or without memory for them).
struct Reading {
  explicit Reading(StatisticsCounters& s) : stats(s) { words.reserve(sdk::SdkWrapper::kReadWords); }

  std::vector<std::uint64_t> words;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point batchStart = began;
  std::int64_t deviceMilliseconds = 0;
  std::int64_t lastReadMilliseconds = 0;  // markers in the last read
  std::int64_t lost = 0;
  StatisticsCounters& stats;

  // The last read filled the buffer within the device's present millisecond (no marker in it, and
  // the device's clock at this host's): the device makes words as fast as they are read (the
  // simulator's `max`), so reading ahead of the sending thread would only fill the memory, never
  // keep the device from running full. A device at a finite rate that has words waiting gives full
  // reads that span milliseconds of its time, or end behind the present.
  bool deviceMakesWordsAsRead(std::chrono::steady_clock::time_point now) const {
    const auto measured = std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count();
    return words.size() >= sdk::SdkWrapper::kReadWords && lastReadMilliseconds == 0 &&
           deviceMilliseconds + 1 >= measured;
  }

  void lose(std::int64_t events) {
    lost += events;
    StatisticsCounters::add(stats.eventsNotDelivered, events);
  }
};

// A series' run: what its sending thread keeps (the decoder, the millisecond count, the batch being
// filled and its number, the series' account), and the hand-over from its reading thread. The
// reading thread looks at the account only once the sending thread has finished.
struct WordCounts {
  std::int64_t events = 0;
  std::int64_t milliseconds = 0;  // millisecond markers
};
inline WordCounts countWords(std::span<const std::uint64_t> words) {
  WordCounts counts;
  for (const std::uint64_t word : words) {
    counts.events += isSpecialWord(word) ? 0 : 1;
    counts.milliseconds += word == sctdc::kMillisecondMarker ? 1 : 0;
  }
  return counts;
}

struct Acquisition {
  Acquisition(std::int64_t id, const Series::Origin& o, const decoder::FieldDecoder& d, Batch& b, StatisticsCounters& s,
              std::size_t waitBound)
      : seriesID(id), origin(o), decode(d), batch(b), stats(s), handover(waitBound, s) {}

  const std::int64_t seriesID;
  const Series::Origin origin;
  const decoder::FieldDecoder decode;
  std::int64_t milliseconds = 0;
  Batch& batch;
  std::int64_t batchNumber = 1;
  // Events read from the device that did not reach the output, each time logged with its count;
  // those of them counted once the series was stopping or had failed.
  std::int64_t undelivered = 0;
  std::int64_t undeliveredWhileEnding = 0;
  // Batch messages the output took, and their events: the series-end's account.
  std::int64_t batchesSent = 0;
  std::int64_t eventsSent = 0;
  StatisticsCounters& stats;
  // Last: its sending thread, which uses the fields above, ends first.
  Handover handover;

  // Events that will not reach the output, `whileEnding` of them once the series was ending.
  void lose(std::int64_t events, std::int64_t whileEnding) {
    undelivered += events;
    undeliveredWhileEnding += whileEnding;
    StatisticsCounters::add(stats.eventsNotDelivered, events);
  }
  // Events that will not reach the output, from now.
  void lose(std::int64_t events) { lose(events, handover.ending() ? events : 0); }
  // The reading thread's count, once the sending thread has finished.
  void addReadingLoss(const Reading& r, bool whileEnding) {
    undelivered += r.lost;
    if (whileEnding) undeliveredWhileEnding += r.lost;
  }

  // Special words counted or logged, events into the batch. When the batch cannot grow, the
  // events from there on are counted as not delivered and the error is given.
  base::Status take(std::span<const std::uint64_t> read) {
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
          if (auto added = batch.Add(event); !added) {
            const std::int64_t lost = countEvents(read.subspan(i));
            base::log("ERROR: {} events of a read not sent: {}", lost, added.error().text());
            lose(lost);
            return added;
          }
        }
      }
    }
    return {};
  }
};

}  // namespace streamer
