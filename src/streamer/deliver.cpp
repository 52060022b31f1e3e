// The sending thread of one series: takes the words its reading thread handed on, decodes them
// into batches and sends each, once its batch period ended or it reached its size bound, as the
// receiver takes it. Batches wait for their buffers here, so a slow receiver holds back this
// thread, never the reading one. Once a send gives up on a stopping or failed series, what is
// left is counted as not delivered.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "base/log.h"
#include "sdk/sdk.h"
#include "streamer/acquisition.h"
#include "streamer/streamer.h"

namespace streamer {

using Clock = std::chrono::steady_clock;

namespace {

// Runs `wait` under the hand-over's limit. A wait that the running phase's end cut short is tried
// once more under the deadline the series' ending gave.
template <typename Wait>
auto withinLimit(Handover& handover, Wait wait) -> decltype(wait(skarnel::SendLimit{})) {
  const skarnel::SendLimit limit = handover.sendLimit();
  auto result = wait(limit);
  if (!result && limit.deadline == Clock::time_point::max() && limit.stop.stop_requested()) {
    result = wait(handover.sendLimit());
  }
  return result;
}

}  // namespace

void Streamer::deliver(Acquisition& a) {
  Handover& handover = a.handover;
  // Sending gave up on an ending series: what comes after is counted, not sent.
  bool givenUp = false;
  // No batch can be made any more: what comes after is counted.
  bool failed = false;
  std::int64_t countedAfterGivingUp = 0;
  auto countRest = [&](std::int64_t events) {
    if (givenUp) countedAfterGivingUp += events;
    a.lose(events);
  };
  auto fail = [&](const base::Error& error) {
    handover.fail(error);
    failed = true;
    // The batch so far is intact and goes out while the output takes it.
    if (a.batch.Count() > 0) sendBatch(a);
  };

  while (auto piece = handover.next()) {
    if (piece->droppedEvents > 0 || piece->droppedMilliseconds > 0) {
      // The batch before the gap ends there, and the gap has a number of its own.
      if (!givenUp && !failed && a.batch.Count() > 0) givenUp = !sendBatch(a);
      a.milliseconds += piece->droppedMilliseconds;
      base::log("ERROR: {} events not sent: the receiver fell too far behind, batch {} left out", piece->droppedEvents,
                a.batchNumber++);
      a.lose(piece->droppedEvents, piece->droppedWhileEnding);
    }
    std::span<const std::uint64_t> rest(piece->words);
    // The size bound is looked at after each read's worth of words.
    while (!rest.empty() && !givenUp && !failed) {
      const auto part = rest.first(std::min(rest.size(), sdk::SdkWrapper::kReadWords));
      rest = rest.subspan(part.size());
      if (!a.batch.HasBuffer()) {
        // A buffer comes back once the receiver has taken an earlier batch: waiting for it is the
        // back-pressure of a slow receiver.
        auto prepared = withinLimit(handover, [&](const skarnel::SendLimit& limit) { return a.batch.Prepare(limit); });
        if (!prepared) {
          if (isBatchShortage(prepared.error(), BatchShortage::Kind::NoBufferInTime)) {
            givenUp = true;
          } else {
            fail(prepared.error());
          }
          rest = std::span<const std::uint64_t>(part.data(), part.size() + rest.size());
          break;
        }
      }
      if (auto taken = a.take(part); !taken) {
        fail(taken.error());
        break;
      }
      if (a.batch.Bytes() >= kBatchBytesBound) {
        handover.noteSizeCut(piece->readAt);
        givenUp = !sendBatch(a);
      }
    }
    if (!rest.empty()) countRest(countEvents(rest));
    if (piece->endsBatch && !givenUp && !failed) givenUp = !sendBatch(a);
    handover.giveBack(std::move(piece->words));
  }
  // Nothing the device delivered is dropped: the last, partial batch goes out too, unless the
  // receiver did not take the batches before it in time.
  if (!givenUp && !failed && a.batch.Count() > 0) {
    sendBatch(a);
  } else if (a.batch.Count() > 0) {
    countRest(a.batch.Discard());
  }
  handover.batchOut();
  if (countedAfterGivingUp > 0) {
    base::log(
        "ERROR: {} events of the last batches not sent: the receiver did not take the batches before them in time",
        countedAfterGivingUp);
  }
  countUnconfirmed(a);
}

bool Streamer::sendBatch(Acquisition& a) {
  const std::int64_t number = a.batchNumber++;
  const MessageData message = a.batch.Take(number);
  const auto began = Clock::now();
  auto sent = withinLimit(a.handover,
                          [&](const skarnel::SendLimit& limit) { return outputStream_.SendWithin(message, limit); });
  a.handover.batchOut();
  if (!sent) {
    StatisticsCounters::add(stats_.sendFailures, 1);
    base::log("ERROR: problem while sending batch {}: {} ({} events not sent)", number, sent.error().text(),
              message.EventCount);
    a.lose(message.EventCount);
    // A series that still runs tries the next batch; an ending one has no time for it.
    return !a.handover.ending();
  }
  const auto now = Clock::now();
  noteBatchSent(a, message, now - began);
  a.handover.noteLag(now);
  return true;
}

void Streamer::noteBatchSent(Acquisition& a, const MessageData& message, base::Duration took) {
  ++a.batchesSent;
  a.eventsSent += message.EventCount;
  const auto bytes = static_cast<std::int64_t>(message.SerializeMeta()->size() + message.SerializeData()->size());
  StatisticsCounters::add(stats_.batchesSent, 1);
  StatisticsCounters::add(stats_.bytesSent, bytes);
  StatisticsCounters::set(stats_.lastBatchEvents, message.EventCount);
  StatisticsCounters::set(stats_.lastBatchBytes, bytes);
  StatisticsCounters::set(stats_.lastBatchNanoseconds, took.count());
}

void Streamer::countUnconfirmed(Acquisition& a) {
  const std::int64_t departure = a.origin.receiverDepartures + 1;
  if (monitor_.Departures() < departure) return;
  const auto loss = monitor_.LossOfDeparture(departure, a.origin.streamPosition);
  if (!loss) {
    base::log("WARNING: what the series' receiver had not received when it went away is not known");
    return;
  }
  const auto& [batches, events] = loss->unconfirmed;
  if (batches == 0) return;
  base::log("ERROR: {} events in {} batches of series {} not confirmed by its receiver, which went away", events,
            batches, a.seriesID);
  a.batchesSent -= batches;
  a.eventsSent -= events;
  a.undelivered += events;
  if (a.handover.ending()) a.undeliveredWhileEnding += events;
  // The output counted the rest when the receiver left.
  StatisticsCounters::add(a.stats.eventsNotDelivered, loss->eventsAfterDeparture);
}

}  // namespace streamer
