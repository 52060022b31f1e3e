// The acquisition task of one series: polls the device, reads and decodes its event words,
// sends a batch about once per batch period, and always ends with the clean-up.

#include <chrono>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "sdk/error_codes.h"
#include "streamer/batch.h"
#include "streamer/message_end.h"
#include "streamer/streamer.h"

namespace streamer {

using types::StateKey;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMillisecondMarker = -6;
constexpr std::int64_t kStatisticsDivider = -5;
constexpr std::int64_t kMeasurementDivider = -4;
constexpr std::int64_t kReadTimeout = -17;

// What the task keeps while its series runs.
struct Acquisition {
  Acquisition(const decoder::decoder& d, Batch& b) : decode(d), batch(b) {}

  const decoder::decoder decode;
  Clock::time_point batchStart = Clock::now();
  std::int64_t milliseconds = 0;
  Batch& batch;
  std::int64_t batchNumber = 1;
  std::vector<std::uint64_t> words;

  void take(const std::vector<std::uint64_t>& read) {
    for (const std::uint64_t word : read) {
      switch (static_cast<std::int64_t>(word)) {
        case kMillisecondMarker: ++milliseconds; break;
        case kStatisticsDivider: base::log("Special event: statistics divider"); break;
        case kMeasurementDivider: base::log("Special event: measurement divider"); break;
        default: {
          types::Event event = decode.Decode(word);
          event.MillisecondCounter = milliseconds;
          batch.Add(event);
        }
      }
    }
  }
};

}  // namespace

void streamer::acquireData(Series& series) {
  Acquisition a(decoder_, batch_);
  a.words.reserve(256);
  series.signalRunning();
  a.batchStart = Clock::now();

  // After a read that succeeded: words into the batch, and the batch out once its period passed.
  auto handleRead = [&] {
    a.take(a.words);
    // The next period is measured from just before this batch goes out.
    if (const auto now = Clock::now(); a.batchStart + timeBufferDuration_ < now) {
      sendBatch(a.batch, a.batchNumber);
      a.batchStart = now;
    }
  };
  auto endWith = [&](StateKey key, std::optional<base::Error> err) {
    recordEnd(series, key, std::move(err));
    cleanUp(series, a.batch, a.batchNumber, false);
  };

  for (;;) {
    if (series.takeStopRequest()) {
      // The measurement is interrupted first, so that what the device made until then can still
      // be read out and sent.
      const bool stopped = stopMeasurement();
      while (stopped && detectorDevice_.Read(readTimeout_, a.words) && !a.words.empty()) handleRead();
      cleanUp(series, a.batch, a.batchNumber, stopped);
      return;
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
        return endWith(StateKey::ERROR, base::Error::wrap("cannot read from device", read.error()));
      }
      if (idle) return endWith(StateKey::READY, std::nullopt);
      continue;
    }
    // Once idle, the pipe is read empty before the series ends.
    if (idle && a.words.empty()) return endWith(StateKey::READY, std::nullopt);
    handleRead();
  }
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

void streamer::sendBatch(Batch& batch, std::int64_t& batchNumber) {
  const std::int64_t number = batchNumber++;
  if (auto sent = outputStream_.Send(batch.Take(number)); !sent) {
    base::log("ERROR: problem while sending batch {}: {}", number, sent.error().text());
  }
}

bool streamer::stopMeasurement() {
  if (auto stopped = detectorDevice_.Stop(); !stopped) {
    base::log("WARNING: problem when trying stopping the acquisition: {}", stopped.error().text());
    return false;
  }
  return true;
}

void streamer::cleanUp(Series& series, Batch& batch, std::int64_t batchNumber, bool measurementStopped) {
  if (batch.Count() > 0) sendBatch(batch, batchNumber);
  if (auto sent = outputStream_.Send(messageEnd()); !sent) {
    base::log("ERROR: problem while sending batches-end message: {}", sent.error().text());
  }
  if (auto closed = detectorDevice_.ClosePipe(); !closed) {
    base::log("WARNING: problem when trying to close the pipe: {}", closed.error().text());
  }
  if (!measurementStopped) stopMeasurement();
  series.markCleanedUp();
}

}  // namespace streamer
