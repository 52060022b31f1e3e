// The acquisition task of one series, its reading thread: polls the device, reads its event words
// at the device's pace and hands them to the series' sending thread (deliver.cpp), marking where
// each batch period ends; it always ends with the clean-up, once the sending thread has finished.
// Every event read from the device either reaches the output or is counted as not delivered; on a
// failure the device is read out so that what it still held is counted too.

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

std::int64_t millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

void Streamer::acquireData(Series& series) {
  Acquisition a(series.id(), series.origin(), decoder_, batch_, stats_, waitBound_);
  Reading r(stats_);
  const std::stop_token stop = series.stopToken();
  auto sending = a.handover.startSending([this, &a] { deliver(a); });
  series.signalRunning();
  if (!sending) return failurePath(series, a, r, sending.error(), true);
  r.began = r.batchStart = Clock::now();

  auto idle = [&] {
    // A series that ended by itself sends what waits and its end for as long as the receiver
    // takes them; a stop request gives that the stop's budget. It is over, and READY, once its
    // events are out.
    finishDelivery(series, a);
    a.addReadingLoss(r, false);
    std::optional<base::Error> error;
    if (a.undelivered > 0) error = base::Error(fmt::format("{} events not delivered", a.undelivered));
    recordEnd(series, error ? StateKey::ERROR : StateKey::READY, error);
    cleanUp(series, a, skarnel::SendLimit{stop}, false, types::stream::kCompleted, error);
    series.markCleanedUp();
  };

  for (;;) {
    if (series.takeStopRequest()) return stopPath(series, a, r);
    if (auto failed = a.handover.failure()) return failurePath(series, a, r, *failed, true);
    if (auto clients = connectedClients(); !clients) {
      return failurePath(series, a, r, base::Error::wrap("cannot stream", clients.error()), true);
    }
    // The count is one, but not necessarily the series' own receiver: one that left and another
    // that came since would get batches of a series whose start it never saw.
    if (monitor_.Departures() != series.origin().receiverDepartures) {
      return failurePath(series, a, r,
                         base::Error::wrap("cannot stream", base::Error("the series' receiver went away")), true);
    }
    series.doing(kDeviceStatus);
    auto status = detectorDevice_.GetStatus();
    if (!status) {
      return failurePath(series, a, r, base::Error::wrap("cannot retrieve status from device", status.error()), true);
    }
    const bool idleDevice = *status == sdk::DeviceStatus::Idle;
    series.doing(kDeviceRead);
    auto read = detectorDevice_.Read(readTimeout_, r.words);
    if (!read) {
      if (!sdk::isReadTimeout(read.error())) {
        StatisticsCounters::add(stats_.deviceReadFailures, 1);
        // A device whose reads fail is not read again; what it held is not known.
        return failurePath(series, a, r, base::Error::wrap("cannot read from device", read.error()), false);
      }
      if (idleDevice) return idle();
      continue;
    }
    // Once idle, the pipe is read empty before the series ends.
    if (idleDevice && r.words.empty()) return idle();
    const auto now = Clock::now();
    if (auto handed = handOn(a, r, now); !handed) return failurePath(series, a, r, handed.error(), true);
    // An idle device makes nothing more: its pipe is read out without pauses.
    if (idleDevice) continue;
    if (readBroughtFew(r.words)) {
      std::this_thread::sleep_for(kReadPause);
    } else if (r.deviceMakesWordsAsRead(now)) {
      // Reading on would not keep such a device from running full: the reading thread keeps to the
      // sending thread's pace, as long as a pause, then looks again.
      a.handover.awaitRoom(kHoldBackWindow, now + kReadPause, stop);
    }
  }
}

base::Status Streamer::handOn(Acquisition& a, Reading& r, Clock::time_point now) {
  const auto [events, milliseconds] = countWords(r.words);
  r.deviceMilliseconds += milliseconds;
  r.lastReadMilliseconds = milliseconds;
  StatisticsCounters::add(stats_.events, events);
  if (auto appended = a.handover.append(r.words, events, now); !appended) {
    base::log("ERROR: {} events of a read not sent: {}", events, appended.error().text());
    r.lose(events);
    return appended;
  }
  // The next period is measured from the end of this one, or from where the sending thread last
  // sent a batch at its size bound, whichever came later.
  r.batchStart = std::max(r.batchStart, a.handover.lastSizeCut());
  if (r.batchStart + timeBufferDuration_ < now) {
    a.handover.endBatch();
    a.handover.noteLag(now);
    r.batchStart = now;
  }
  return {};
}

void Streamer::finishDelivery(Series& series, Acquisition& a) {
  series.doing(kOutput);
  a.handover.close();
  if (!a.handover.awaitSendingDone(series.stopToken())) {
    a.handover.endRunning(series.stopRequestedAt() + kStopSendBudget);
  }
  a.handover.joinSending();
}

void Streamer::failurePath(Series& series, Acquisition& a, Reading& r, base::Error cause, bool readOutDevice) {
  const auto began = Clock::now();
  const std::stop_token stop = series.stopToken();
  // What was read goes out while the output still takes it, and meanwhile the device is
  // interrupted and what it still holds counted.
  a.handover.endRunning(began + kFailureSendBudget);
  const bool interrupted = stopMeasurement(series);
  if (readOutDevice && interrupted) {
    countLeftInDevice(series, r, began + kFailureReadBudget);
  } else {
    base::log("WARNING: the device was not read out after the failure; what it still holds is not counted");
  }
  finishDelivery(series, a);
  a.addReadingLoss(r, true);
  if (a.undelivered > 0) cause = base::Error::annotate(std::move(cause), notDeliveredNote(a));
  recordEnd(series, StateKey::ERROR, cause);
  cleanUp(series, a, skarnel::SendLimit{stop, Clock::now() + kEndMessageGrace}, /*measurementStopped=*/true,
          types::stream::kFailed, cause);
  series.markCleanedUp();
}

void Streamer::countLeftInDevice(Series& series, Reading& r, Clock::time_point deadline) {
  std::int64_t left = 0;
  bool empty = false;
  while (Clock::now() < deadline) {
    series.doing(kDeviceRead);
    auto read = detectorDevice_.Read(readTimeout_, r.words);
    if (!read) {
      // An interrupted device that has nothing within the time-out holds nothing more.
      empty = sdk::isReadTimeout(read.error());
      if (!empty) StatisticsCounters::add(stats_.deviceReadFailures, 1);
      break;
    }
    if (r.words.empty()) {
      empty = true;
      break;
    }
    left += countEvents(r.words);
  }
  if (left > 0) {
    base::log("ERROR: {} events still in the device when the series failed, not sent", left);
    r.lose(left);
  }
  if (!empty) base::log("WARNING: stopped reading out the device; what it still holds is not counted");
}

void Streamer::stopPath(Series& series, Acquisition& a, Reading& r) {
  const auto taken = series.stopRequestedAt();
  std::optional<base::Error> failure;

  // What waits goes out within the stop's send budget, while the measurement is interrupted, so
  // that what the device made until then can still be read out and sent too. Interrupted once,
  // whether that works or not; a device that goes on measuring would never be read empty, so it
  // is not read out then.
  a.handover.endRunning(taken + kStopSendBudget);
  const bool interrupted = stopMeasurement(series);
  bool readEmpty = !interrupted;
  while (interrupted && Clock::now() < taken + kStopReadBudget) {
    series.doing(kDeviceRead);
    auto read = detectorDevice_.Read(readTimeout_, r.words);
    if (!read) {
      if (!sdk::isReadTimeout(read.error())) {
        StatisticsCounters::add(stats_.deviceReadFailures, 1);
        failure = base::Error::wrap("cannot read from device", read.error());
      } else {
        readEmpty = true;
      }
      break;
    }
    if (r.words.empty()) {
      readEmpty = true;
      break;
    }
    // Reading goes on when the receiver no longer takes anything, to count what cannot be sent.
    if (auto handed = handOn(a, r, Clock::now()); !handed) {
      failure = handed.error();
      break;
    }
  }
  if (!readEmpty && !failure) {
    // The receiver is not to blame: the device gave its words too slowly to be read out in time.
    failure = base::Error(fmt::format(
        "stopped reading out the device after {} ms: its reads were too slow, what it still holds was not read",
        millisecondsSince(taken)));
    base::log("WARNING: {}", failure->text());
  }
  finishDelivery(series, a);
  a.addReadingLoss(r, true);
  if (auto sendingFailure = a.handover.failure(); sendingFailure && !failure) failure = sendingFailure;

  const std::int64_t notSent = a.undeliveredWhileEnding;
  if (failure) {
    if (notSent > 0) failure = base::Error::annotate(std::move(*failure), notDeliveredNote(a));
  } else if (notSent > 0) {
    failure = base::Error(fmt::format("receiver stalled: {} events not sent", notSent));
  }
  const auto endBy = std::max(taken + kStopSendBudget, Clock::now()) + kEndMessageGrace;
  cleanUp(series, a, skarnel::SendLimit{{}, endBy}, /*measurementStopped=*/true, types::stream::kStopped, failure);
  series.setStopEnd({failure ? StateKey::ERROR : StateKey::READY, std::move(failure)});
  // Stop records the end once the clean-up is marked done.
  series.markCleanedUp();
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
