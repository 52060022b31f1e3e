// The acquisition task of one series: polls the device, reads and decodes its event words,
// sends a batch about once per batch period, and always ends with the clean-up. Every event read
// from the device either reaches the output or is counted as not delivered; on a failure the
// device is read out so that what it still held is counted too.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "sdk/sdk.h"
#include "streamer/acquisition.h"
#include "streamer/batch.h"
#include "streamer/message_end.h"
#include "streamer/streamer.h"

namespace streamer {

using types::StateKey;
using Clock = std::chrono::steady_clock;

namespace {

// The stop path's time budget, counted from the stop request; Stop gives up waiting at
// Streamer::kStopBound. What the device still holds is read out until the read budget ends, and
// sent while the receiver takes it within the send budget; the series-end message gets a short
// grace of its own after both. A slow read that begins just before the read budget ends, plus the
// grace, still fits.
constexpr auto kStopSendBudget = std::chrono::milliseconds(3500);
constexpr auto kStopReadBudget = std::chrono::milliseconds(4000);
constexpr auto kEndMessageGrace = std::chrono::milliseconds(300);

// A series that failed delivers what it read and counts what the device still held within these,
// so that a Start after it waits little.
constexpr auto kFailureSendBudget = std::chrono::milliseconds(1500);
constexpr auto kFailureReadBudget = std::chrono::milliseconds(2000);

// What the task may be found waiting for (Series::doing).
constexpr const char* kDeviceStatus = "the device's status call";
constexpr const char* kDeviceRead = "the device's read call";
constexpr const char* kDeviceInterrupt = "the device's interrupt call";
constexpr const char* kDevicePipeClose = "the device's pipe close call";
constexpr const char* kOutput = "the receiver to take a message";
constexpr const char* kBatchMemory = "a batch buffer to come back from the receiver";

std::int64_t millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

void Streamer::acquireData(Series& series) {
  Acquisition a(series.id(), series.origin(), decoder_, batch_, stats_);
  a.words.reserve(sdk::SdkWrapper::kReadWords);
  const std::stop_token stop = series.stopToken();
  series.signalRunning();
  a.batchStart = Clock::now();

  auto idle = [&] {
    // A series that ended by itself sends its rest and its end for as long as the receiver takes
    // them; a stop request cuts that short. It is over, and READY, once its events are out.
    series.doing(kOutput);
    deliverRest(a, skarnel::SendLimit{stop});
    std::optional<base::Error> error;
    if (a.undelivered > 0) error = base::Error(fmt::format("{} events not delivered", a.undelivered));
    recordEnd(series, error ? StateKey::ERROR : StateKey::READY, error);
    cleanUp(series, a, skarnel::SendLimit{stop}, false, types::stream::kCompleted, error);
    series.markCleanedUp();
  };

  for (;;) {
    if (series.takeStopRequest()) return stopPath(series, a);
    // A batch buffer comes back once the receiver has taken an earlier batch: waiting for it is
    // the back-pressure of a slow receiver, and a stop request ends the wait.
    series.doing(kBatchMemory);
    if (auto prepared = a.batch.Prepare(skarnel::SendLimit{stop}); !prepared) {
      if (stop.stop_requested()) continue;
      return failurePath(series, a, prepared.error(), true);
    }
    if (auto clients = connectedClients(); !clients) {
      return failurePath(series, a, base::Error::wrap("cannot stream", clients.error()), true);
    }
    // The count is one, but not necessarily the series' own receiver: one that left and another
    // that came since would get batches of a series whose start it never saw.
    if (monitor_.Departures() != series.origin().receiverDepartures) {
      return failurePath(series, a, base::Error::wrap("cannot stream", base::Error("the series' receiver went away")),
                         true);
    }
    series.doing(kDeviceStatus);
    auto status = detectorDevice_.GetStatus();
    if (!status) {
      return failurePath(series, a, base::Error::wrap("cannot retrieve status from device", status.error()), true);
    }
    const bool idleDevice = *status == sdk::DeviceStatus::Idle;
    series.doing(kDeviceRead);
    auto read = detectorDevice_.Read(readTimeout_, a.words);
    if (!read) {
      if (!sdk::isReadTimeout(read.error())) {
        StatisticsCounters::add(stats_.deviceReadFailures, 1);
        // A device whose reads fail is not read again; what it held is not known.
        return failurePath(series, a, base::Error::wrap("cannot read from device", read.error()), false);
      }
      if (idleDevice) return idle();
      continue;
    }
    // Once idle, the pipe is read empty before the series ends.
    if (idleDevice && a.words.empty()) return idle();
    if (auto taken = a.take(a.words); !taken) return failurePath(series, a, taken.error(), true);
    // The next period is measured from just before this batch goes out.
    if (const auto now = Clock::now(); batchDue(a, now)) {
      series.doing(kOutput);
      sendBatch(a, skarnel::SendLimit{stop}, /*keepOnStop=*/true);
      a.batchStart = now;
    }
    // An idle device makes nothing more: its pipe is read out without pauses.
    if (!idleDevice && readBroughtFew(a.words)) std::this_thread::sleep_for(kReadPause);
  }
}

void Streamer::failurePath(Series& series, Acquisition& a, base::Error cause, bool readOutDevice) {
  const auto began = Clock::now();
  const std::stop_token stop = series.stopToken();
  // What was read goes out while the output still takes it.
  series.doing(kOutput);
  deliverRest(a, skarnel::SendLimit{stop, began + kFailureSendBudget});
  const bool interrupted = stopMeasurement(series);
  if (readOutDevice && interrupted) {
    countLeftInDevice(series, a, began + kFailureReadBudget);
  } else {
    base::log("WARNING: the device was not read out after the failure; what it still holds is not counted");
  }
  if (a.undelivered > 0) cause = base::Error::annotate(std::move(cause), notDeliveredNote(a));
  recordEnd(series, StateKey::ERROR, cause);
  cleanUp(series, a, skarnel::SendLimit{stop, Clock::now() + kEndMessageGrace}, /*measurementStopped=*/true,
          types::stream::kFailed, cause);
  series.markCleanedUp();
}

void Streamer::countLeftInDevice(Series& series, Acquisition& a, Clock::time_point deadline) {
  std::int64_t left = 0;
  bool empty = false;
  while (Clock::now() < deadline) {
    series.doing(kDeviceRead);
    auto read = detectorDevice_.Read(readTimeout_, a.words);
    if (!read) {
      // An interrupted device that has nothing within the time-out holds nothing more.
      empty = sdk::isReadTimeout(read.error());
      if (!empty) StatisticsCounters::add(stats_.deviceReadFailures, 1);
      break;
    }
    if (a.words.empty()) {
      empty = true;
      break;
    }
    left += countEvents(a.words);
  }
  if (left > 0) {
    base::log("ERROR: {} events still in the device when the series failed, not sent", left);
    a.lose(left);
  }
  if (!empty) base::log("WARNING: stopped reading out the device; what it still holds is not counted");
}

void Streamer::stopPath(Series& series, Acquisition& a) {
  const auto taken = series.stopRequestedAt();
  const skarnel::SendLimit limit{{}, taken + kStopSendBudget};
  const std::int64_t undeliveredBefore = a.undelivered;
  std::optional<base::Error> failure;

  // The measurement is interrupted first, so that what the device made until then can still be
  // read out and sent. Interrupted once, whether that works or not; a device that goes on
  // measuring would never be read empty, so it is not read out then.
  const bool interrupted = stopMeasurement(series);
  series.doing(kOutput);
  // Sending is given up on once the receiver fails to take a message in time; reading goes on
  // regardless, to count what can no longer be sent.
  bool giveUp = !sendPending(a, limit);
  bool readEmpty = !interrupted;
  while (interrupted && Clock::now() < taken + kStopReadBudget) {
    if (!giveUp) {
      series.doing(kBatchMemory);
      if (auto prepared = a.batch.Prepare(limit); !prepared) {
        if (!isBatchShortage(prepared.error(), BatchShortage::Kind::NoBufferInTime)) failure = prepared.error();
        giveUp = true;
      }
    }
    series.doing(kDeviceRead);
    auto read = detectorDevice_.Read(readTimeout_, a.words);
    if (!read) {
      if (!sdk::isReadTimeout(read.error())) {
        StatisticsCounters::add(stats_.deviceReadFailures, 1);
        failure = base::Error::wrap("cannot read from device", read.error());
      } else {
        readEmpty = true;
      }
      break;
    }
    if (a.words.empty()) {
      readEmpty = true;
      break;
    }
    if (giveUp) {
      a.lose(countEvents(a.words));
      continue;
    }
    if (auto added = a.take(a.words); !added) {
      failure = added.error();
      giveUp = true;
      continue;
    }
    if (const auto at = Clock::now(); batchDue(a, at)) {
      series.doing(kOutput);
      if (!sendBatch(a, limit, false)) giveUp = true;
      a.batchStart = at;
    }
  }
  if (!readEmpty && !failure) {
    // The receiver is not to blame: the device gave its words too slowly to be read out in time.
    failure = base::Error(fmt::format(
        "stopped reading out the device after {} ms: its reads were too slow, what it still holds was not read",
        millisecondsSince(taken)));
    base::log("WARNING: {}", failure->text());
  }
  if (giveUp && a.batch.Count() > 0) {
    const std::int64_t dropped = a.batch.Discard();
    base::log("ERROR: {} events of the last batch not sent: the receiver did not take the batches before them in time",
              dropped);
    a.lose(dropped);
  }
  const auto endBy = std::max(limit.deadline, Clock::now()) + kEndMessageGrace;
  series.doing(kOutput);
  deliverRest(a, skarnel::SendLimit{{}, endBy});

  const std::int64_t notSent = a.undelivered - undeliveredBefore;
  if (failure) {
    if (notSent > 0) failure = base::Error::annotate(std::move(*failure), notDeliveredNote(a));
  } else if (notSent > 0) {
    failure = base::Error(fmt::format("receiver stalled: {} events not sent", notSent));
  }
  cleanUp(series, a, skarnel::SendLimit{{}, endBy}, /*measurementStopped=*/true, types::stream::kStopped, failure);
  series.setStopEnd({failure ? StateKey::ERROR : StateKey::READY, std::move(failure)});
  // Stop records the end once the clean-up is marked done.
  series.markCleanedUp();
}

bool Streamer::batchDue(const Acquisition& a, Clock::time_point now) const {
  return a.batchStart + timeBufferDuration_ < now || a.batch.Bytes() >= kBatchBytesBound;
}

std::string Streamer::notDeliveredNote(const Acquisition& a) {
  return fmt::format(" ({} events not delivered)", a.undelivered);
}

void Streamer::recordEnd(Series& series, StateKey key, std::optional<base::Error> err) {
  // A Stop that waits for this task on the owner takes the end from the series itself.
  series.offerEnd({key, err});
  (void)owner_.postAlways([this, self = series.shared_from_this(), key, err = std::move(err)]() mutable {
    if (self->claimEndRecording()) updateState(key, std::move(err));
  });
}

bool Streamer::sendBatch(Acquisition& a, const skarnel::SendLimit& limit, bool keepOnStop) {
  const std::int64_t number = a.batchNumber++;
  MessageData message = a.batch.Take(number);
  const auto began = Clock::now();
  if (auto sent = outputStream_.SendWithin(message, limit); !sent) {
    StatisticsCounters::add(stats_.sendFailures, 1);
    if (keepOnStop && limit.stop.stop_requested()) {
      a.pending.emplace(std::move(message));
      return false;
    }
    base::log("ERROR: problem while sending batch {}: {} ({} events not sent)", number, sent.error().text(),
              message.EventCount);
    a.lose(message.EventCount);
    return false;
  }
  noteBatchSent(a, message, Clock::now() - began);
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

bool Streamer::sendPending(Acquisition& a, const skarnel::SendLimit& limit) {
  if (!a.pending) return true;
  const MessageData message = std::move(*a.pending);
  a.pending.reset();
  const auto began = Clock::now();
  if (auto sent = outputStream_.SendWithin(message, limit); !sent) {
    StatisticsCounters::add(stats_.sendFailures, 1);
    base::log("ERROR: problem while sending batch {}: {} ({} events not sent)", message.BatchNumber,
              sent.error().text(), message.EventCount);
    a.lose(message.EventCount);
    return false;
  }
  noteBatchSent(a, message, Clock::now() - began);
  return true;
}

void Streamer::deliverRest(Acquisition& a, const skarnel::SendLimit& limit) {
  // Nothing the device delivered is dropped: the last, partial batch goes out too, unless the
  // batch before it could not be sent.
  if (sendPending(a, limit)) {
    if (a.batch.Count() > 0) sendBatch(a, limit, false);
  } else if (a.batch.Count() > 0) {
    const std::int64_t dropped = a.batch.Discard();
    base::log("ERROR: {} events of the last batch not sent: the batch before them was not taken", dropped);
    a.lose(dropped);
  }
  countUnconfirmed(a);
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
  // The output counted the rest when the receiver left.
  StatisticsCounters::add(a.stats.eventsNotDelivered, loss->eventsAfterDeparture);
}

bool Streamer::stopMeasurement(Series& series) {
  series.doing(kDeviceInterrupt);
  if (auto stopped = detectorDevice_.Stop(); !stopped) {
    base::log("WARNING: problem when trying stopping the acquisition: {}", stopped.error().text());
    return false;
  }
  return true;
}

void Streamer::cleanUp(Series& series, Acquisition& a, const skarnel::SendLimit& limit, bool measurementStopped,
                       std::string_view ended, const std::optional<base::Error>& error) {
  // The batch memory goes back while the service waits for its next series.
  a.batch.Release();
  series.doing(kOutput);
  sendEnd(MessageEnd({.seriesID = a.seriesID,
                      .batches = a.batchesSent,
                      .events = a.eventsSent,
                      .notDelivered = a.undelivered,
                      .ended = std::string(ended),
                      .error = error ? error->text() : std::string()}),
          limit);
  series.doing(kDevicePipeClose);
  if (auto closed = detectorDevice_.ClosePipe(); !closed) {
    base::log("WARNING: problem when trying to close the pipe: {}", closed.error().text());
    series.notePipeLeftOpen();
  }
  if (!measurementStopped) stopMeasurement(series);
}

void Streamer::sendEnd(const MessageEnd& end, const skarnel::SendLimit& limit) {
  // Each receiver connected now gets an end: with more than one (a second one joined, which ended
  // the series), the output hands messages out in turn, and the first receiver must still learn
  // that its series is over.
  const std::int64_t receivers = std::max<std::int64_t>(1, monitor_.Clients());
  for (std::int64_t i = 0; i < receivers; ++i) {
    if (auto sent = outputStream_.SendWithin(end, limit); !sent) {
      StatisticsCounters::add(stats_.sendFailures, 1);
      base::log("ERROR: problem while sending batches-end message: {}", sent.error().text());
      return;
    }
  }
}

}  // namespace streamer
