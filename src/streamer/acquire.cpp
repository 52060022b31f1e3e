// The acquisition task of one series: polls the device, reads and decodes its event words,
// sends a batch about once per batch period, and always ends with the clean-up.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "sdk/error_codes.h"
#include "sdk/sdk.h"
#include "streamer/acquisition.h"
#include "streamer/batch.h"
#include "streamer/message_end.h"
#include "streamer/streamer.h"

namespace streamer {

using types::StateKey;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kReadTimeout = -17;

// The stop path's time budget, counted from the moment the task takes the request: Stop returns
// within 5 s. What the device still holds is sent while the receiver takes it within the first
// part; reading (and counting what can no longer be sent) ends by the second; the series-end
// message gets a short grace of its own.
constexpr auto kStopSendBudget = std::chrono::milliseconds(3500);
constexpr auto kStopReadBudget = std::chrono::milliseconds(4200);
constexpr auto kEndMessageGrace = std::chrono::milliseconds(300);

}  // namespace

void streamer::acquireData(Series& series) {
  Acquisition a(decoder_, batch_, stats_);
  a.words.reserve(sdk::sdkWrapper::kReadWords);
  const std::stop_token stop = series.stopToken();
  series.signalRunning();
  a.batchStart = Clock::now();

  auto endWith = [&](StateKey key, std::optional<base::Error> err) {
    recordEnd(series, key, std::move(err));
    // A series that ended by itself sends its end for as long as the receiver takes it; a stop
    // request cuts that short.
    cleanUp(series, a, skarnel::SendLimit{stop}, false);
    series.markCleanedUp();
  };

  for (;;) {
    if (series.takeStopRequest()) return stopPath(series, a);
    // A batch buffer comes back once the receiver has taken an earlier batch: waiting for it is
    // the back-pressure of a slow receiver, and a stop request ends the wait.
    if (auto prepared = a.batch.Prepare(skarnel::SendLimit{stop}); !prepared) {
      if (stop.stop_requested()) continue;
      return endWith(StateKey::ERROR, prepared.error());
    }
    if (auto clients = connectedClients(); !clients) {
      return endWith(StateKey::ERROR, base::Error::wrap("cannot stream", clients.error()));
    }
    auto status = detectorDevice_.GetStatus();
    if (!status) return endWith(StateKey::ERROR, base::Error::wrap("cannot retrieve status from device", status.error()));
    const bool idle = *status == "IDLE";
    auto read = detectorDevice_.Read(readTimeout_, a.words);
    if (!read) {
      if (!sdk::hasErrorCode(read.error(), kReadTimeout)) {
        StatisticsCounters::add(stats_.deviceReadFailures, 1);
        return endWith(StateKey::ERROR, base::Error::wrap("cannot read from device", read.error()));
      }
      if (idle) return endWith(StateKey::READY, std::nullopt);
      continue;
    }
    // Once idle, the pipe is read empty before the series ends.
    if (idle && a.words.empty()) return endWith(StateKey::READY, std::nullopt);
    if (auto taken = a.take(a.words); !taken) return endWith(StateKey::ERROR, taken.error());
    // The next period is measured from just before this batch goes out.
    if (const auto now = Clock::now(); a.batchStart + timeBufferDuration_ < now) {
      sendBatch(a, skarnel::SendLimit{stop}, /*keepOnStop=*/true);
      a.batchStart = now;
    }
    // An idle device makes nothing more: its pipe is read out without pauses.
    if (!idle && readBroughtFew(a.words)) std::this_thread::sleep_for(kReadPause);
  }
}

void streamer::stopPath(Series& series, Acquisition& a) {
  const auto taken = Clock::now();
  const skarnel::SendLimit limit{{}, taken + kStopSendBudget};
  const std::int64_t undeliveredBefore = a.undelivered;
  std::optional<base::Error> failure;

  // The measurement is interrupted first, so that what the device made until then can still be
  // read out and sent. Interrupted once, whether that works or not; a device that goes on
  // measuring would never be read empty, so it is not read out then.
  const bool interrupted = stopMeasurement();
  bool giveUp = !sendPending(a, limit);
  while (interrupted) {
    const auto now = Clock::now();
    if (now >= taken + kStopReadBudget) {
      base::log("WARNING: stopped reading out the device after {} ms; what it still holds is not counted",
                std::chrono::duration_cast<std::chrono::milliseconds>(now - taken).count());
      break;
    }
    if (!giveUp && now >= limit.deadline) giveUp = true;
    if (!giveUp) {
      if (auto prepared = a.batch.Prepare(limit); !prepared) {
        if (!prepared.error().text().starts_with("no batch buffer")) failure = prepared.error();
        giveUp = true;
      }
    }
    auto read = detectorDevice_.Read(readTimeout_, a.words);
    if (!read) {
      if (!sdk::hasErrorCode(read.error(), kReadTimeout)) {
        StatisticsCounters::add(stats_.deviceReadFailures, 1);
        failure = base::Error::wrap("cannot read from device", read.error());
      }
      break;
    }
    if (a.words.empty()) break;
    if (giveUp) {
      // Read on only to count what cannot be delivered any more.
      a.lose(countEvents(a.words));
      continue;
    }
    if (auto added = a.take(a.words); !added) {
      failure = added.error();
      giveUp = true;
      continue;
    }
    if (const auto at = Clock::now(); a.batchStart + timeBufferDuration_ < at) {
      if (!sendBatch(a, limit, false)) giveUp = true;
      a.batchStart = at;
    }
  }
  if (giveUp && a.batch.Count() > 0) {
    const std::int64_t dropped = a.batch.Discard();
    base::log("ERROR: {} events of the last batch not sent: the receiver did not take the batches before them in time",
              dropped);
    a.lose(dropped);
  }
  const auto endBy = std::max(limit.deadline, Clock::now()) + kEndMessageGrace;
  cleanUp(series, a, skarnel::SendLimit{{}, endBy}, /*measurementStopped=*/true);

  const std::int64_t notSent = a.undelivered - undeliveredBefore;
  if (failure) {
    series.setStopEnd({StateKey::ERROR, std::move(failure)});
  } else if (notSent > 0) {
    series.setStopEnd({StateKey::ERROR, base::Error(fmt::format("receiver stalled: {} events not sent", notSent))});
  } else {
    series.setStopEnd({StateKey::READY, std::nullopt});
  }
  // Stop records the end once the clean-up is marked done.
  series.markCleanedUp();
}

void streamer::recordEnd(Series& series, StateKey key, std::optional<base::Error> err) {
  series.offerEnd({key, err});
  // A Stop may hold the lock while it waits for this task; it then records the end itself.
  for (;;) {
    if (lock_.try_lock()) {
      std::unique_lock lock(lock_, std::adopt_lock);
      if (series.claimEndRecording()) updateState(key, std::move(err));
      return;
    }
    if (series.awaitEndRecorded(std::chrono::milliseconds(1))) return;
  }
}

bool streamer::sendBatch(Acquisition& a, const skarnel::SendLimit& limit, bool keepOnStop) {
  const std::int64_t number = a.batchNumber++;
  messageData message = a.batch.Take(number);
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
  noteBatchSent(message, Clock::now() - began);
  return true;
}

void streamer::noteBatchSent(const messageData& message, base::Duration took) {
  const auto bytes = static_cast<std::int64_t>((*message.SerializeMeta())->size() + (*message.SerializeData())->size());
  StatisticsCounters::add(stats_.batchesSent, 1);
  StatisticsCounters::add(stats_.bytesSent, bytes);
  StatisticsCounters::set(stats_.lastBatchEvents, message.EventCount);
  StatisticsCounters::set(stats_.lastBatchBytes, bytes);
  StatisticsCounters::set(stats_.lastBatchNanoseconds, took.count());
}

bool streamer::sendPending(Acquisition& a, const skarnel::SendLimit& limit) {
  if (!a.pending) return true;
  const messageData message = std::move(*a.pending);
  a.pending.reset();
  const auto began = Clock::now();
  if (auto sent = outputStream_.SendWithin(message, limit); !sent) {
    StatisticsCounters::add(stats_.sendFailures, 1);
    base::log("ERROR: problem while sending batch {}: {} ({} events not sent)", message.BatchNumber,
              sent.error().text(), message.EventCount);
    a.lose(message.EventCount);
    return false;
  }
  noteBatchSent(message, Clock::now() - began);
  return true;
}

bool streamer::stopMeasurement() {
  if (auto stopped = detectorDevice_.Stop(); !stopped) {
    base::log("WARNING: problem when trying stopping the acquisition: {}", stopped.error().text());
    return false;
  }
  return true;
}

void streamer::cleanUp(Series& series, Acquisition& a, const skarnel::SendLimit& limit, bool measurementStopped) {
  // Nothing the device delivered is dropped: the last, partial batch goes out too, unless the
  // batch before it could not be sent.
  if (sendPending(a, limit)) {
    if (a.batch.Count() > 0) sendBatch(a, limit, false);
  } else if (a.batch.Count() > 0) {
    const std::int64_t dropped = a.batch.Discard();
    base::log("ERROR: {} events of the last batch not sent: the batch before them was not taken", dropped);
    a.lose(dropped);
  }
  // The batch memory goes back while the service waits for its next series.
  a.batch.Release();
  if (auto sent = outputStream_.SendWithin(messageEnd(), limit); !sent) {
    StatisticsCounters::add(stats_.sendFailures, 1);
    base::log("ERROR: problem while sending batches-end message: {}", sent.error().text());
  }
  if (auto closed = detectorDevice_.ClosePipe(); !closed) {
    base::log("WARNING: problem when trying to close the pipe: {}", closed.error().text());
    series.notePipeLeftOpen();
  }
  if (!measurementStopped) stopMeasurement();
}

}  // namespace streamer
