#pragma once
// The acquisition controller: holds the configuration and the service state, and runs one
// acquisition task per series that reads, decodes, batches and sends the detector's events.
//
// Ownership: the configuration, the state, the series number, the decoder and the current series
// belong to one thread, the control owner (a base::Executor). Every control operation runs there,
// one at a time: called from another thread it is posted there and its caller waits for it;
// Submit hands one on without waiting. The acquisition task reports an end it found itself by
// posting it there. State reads a copy of the state that the owner replaces whole, and never
// waits for an operation. A series' own hand-shake (series.h) has its own mutex; it and the
// copy's mutex are never held while taking another lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/log.h"
#include "decoder/decoder.h"
#include "streamer/batch.h"
#include "streamer/interfaces.h"
#include "streamer/message_end.h"
#include "streamer/series.h"
#include "streamer/statistics.h"
#include "types/state.h"

namespace streamer {

struct Acquisition;
struct Reading;

class Streamer final {
 public:
  // Stop answers within this much of its request, also when a device call hangs.
  static constexpr std::chrono::milliseconds kStopBound{5000};

  // Control operations that may wait for the owner at once; Submit refuses those beyond them.
  static constexpr std::size_t kMaxWaitingOperations = 256;

  // What waits for a slow receiver may take this share of the memory the process may use (the
  // machine's, or its control group's limit where that is lower).
  static constexpr std::size_t kWaitShareOfMemory = 4;  // a quarter
  static std::size_t defaultWaitBound();

  // New: a streamer in READY with a zero configuration; it owns none of its collaborators. Words
  // read and not yet sent wait in at most `waitBound` bytes (kWaitShareOfMemory by default).
  // Throws std::system_error where its control owner's thread cannot be started.
  Streamer(OutputStream& outputStream, ConnectionMonitor& monitor, DetectorDevice& detectorDevice,
           std::size_t waitBound = defaultWaitBound());
  // Stops a running series and waits for its clean-up.
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Never waits: a copy of the state as the last control operation or series end left it.
  types::State State();

  // Each runs on the control owner; from another thread, the caller waits for it.
  types::Configuration Configuration();
  base::Status Configure(types::Configuration config);
  // Changes the configuration in one step, refused like Configure (for example while acquiring).
  base::Status UpdateConfiguration(const std::function<void(types::Configuration&)>& change);
  // Gives the id of the series it started (the series-start message carries it).
  base::Result<std::int64_t> Start();
  base::Status Stop();
  base::Status Reset();

  // True while the last series' task has not finished its clean-up (it is stuck in a device call
  // after a Stop gave up on it, or still ending by itself).
  bool SeriesStillEnding();

  // Runs `operation` on the control owner, after those posted before it, without waiting for it;
  // it may call the operations above. False, leaving `operation` as it was, when
  // kMaxWaitingOperations already wait.
  bool Submit(std::function<void()>&& operation) { return owner_.tryPost(std::move(operation)); }

  // The acquisition's counters; never waits for a control operation or the acquisition task.
  ::streamer::Statistics Statistics() const;

 private:
  base::Status connectedClients();
  // Start's and Stop's work, on the control owner.
  base::Result<std::int64_t> start();
  base::Status stop();
  // Runs `operation` on the control owner and gives its result.
  template <typename Operation>
  auto onOwner(Operation operation) -> decltype(operation());
  // `byStop`: the series that ends here was ended by a stop request, which READY counts apart
  // from one that ran its course.
  void updateState(types::StateKey key, std::optional<base::Error> err, bool byStop = false);

  // Start's steps from the device calls on; undoes what it did when a step fails.
  // `receiverDepartures`: the output's count when the receiver was checked.
  base::Status startSeries(const types::Configuration& config, std::int64_t receiverDepartures);
  // Once the series has sent its last batch: what its receiver, should it have gone away, had
  // not confirmed moves in the account from sent to not delivered.
  void countUnconfirmed(Acquisition& a);
  // Waits until the previous series has cleaned up, hurrying it with a stop request when its
  // sends still wait for a stalled receiver after a while. False if it is still stuck after that
  // (a device call that hangs).
  bool awaitCleanUp();
  // Closes a pipe that an earlier series or start could not close.
  base::Status closePipeLeftOpen();

  // The acquisition task (acquire.cpp): the series' reading thread.
  void acquireData(Series& series);
  // Hands the words of the last read to the sending thread, and marks the end of a batch period
  // once one has passed. Fails where no memory can be had for them; they are then counted.
  base::Status handOn(Acquisition& a, Reading& r, std::chrono::steady_clock::time_point now);
  // Closes the hand-over and waits until the sending thread has sent or counted what waits; a
  // stop request meanwhile gives it the stop's send budget.
  void finishDelivery(Series& series, Acquisition& a);
  // Posts an end the task found itself (idle or failure) to the control owner, which records it
  // unless a waiting Stop took it first; the task goes on with its clean-up at once.
  void recordEnd(Series& series, types::StateKey key, std::optional<base::Error> err);
  // The end after a failure: what waits is sent within a short budget, the measurement is
  // interrupted and, unless the device itself failed, what it still holds is read out and counted
  // as not delivered; the count goes into the recorded error.
  void failurePath(Series& series, Acquisition& a, Reading& r, base::Error cause, bool readOutDevice);
  void countLeftInDevice(Series& series, Reading& r, std::chrono::steady_clock::time_point deadline);
  // The end after a stop request: what waits and what the device still holds is read out and sent
  // within the stop's time budget; what cannot be delivered in it is counted and makes the end an
  // ERROR, as does a device too slow to be read out in it.
  void stopPath(Series& series, Acquisition& a, Reading& r);
  // Sends the series-end message with the series' account (`ended`, and the error the series
  // ends with, if any), closes the pipe and, unless that was done already, stops the measurement.
  // What was read has gone out, or been counted, before.
  void cleanUp(Series& series, Acquisition& a, const skarnel::SendLimit& limit, bool measurementStopped,
               std::string_view ended, const std::optional<base::Error>& error);
  bool stopMeasurement(Series& series);
  void sendEnd(const MessageEnd& end, const skarnel::SendLimit& limit);
  static std::string notDeliveredNote(const Acquisition& a);

  // The sending thread of a series (deliver.cpp): decodes what the reading thread handed on into
  // batches and sends them, and counts what cannot be sent.
  void deliver(Acquisition& a);
  // Sends the batch so far; a failed send counts its events as not delivered. False when sending
  // should give up: the send failed while the series was ending.
  bool sendBatch(Acquisition& a);
  void noteBatchSent(Acquisition& a, const MessageData& message, base::Duration took);

  OutputStream& outputStream_;
  ConnectionMonitor& monitor_;
  DetectorDevice& detectorDevice_;

  // The owner's own: config_, state_, pipeLeftOpen_, seriesID_, decoder_, series_ and task_.
  types::Configuration config_;
  types::State state_;
  bool pipeLeftOpen_ = false;
  StatisticsCounters stats_;  // atomics of its own
  const base::Duration readTimeout_ = std::chrono::milliseconds(50);
  const base::Duration timeBufferDuration_ = std::chrono::seconds(1);
  const std::size_t waitBound_;
  std::int64_t seriesID_ = 0;
  decoder::FieldDecoder decoder_{};
  std::shared_ptr<Series> series_;  // the last series begun; its task holds it too
  std::jthread task_;
  // What State gives: replaced whole by the owner, read by anyone. The mutex is held only to copy
  // or replace the pointer (libstdc++'s atomic shared_ptr would do the same with a lock bit of its
  // own, which ThreadSanitizer cannot see), so State never waits for an operation.
  mutable std::mutex snapshotMutex_;
  std::shared_ptr<const types::State> snapshot_ = std::make_shared<const types::State>();  // snapshotMutex_
  // The events gathered since the last batch message. Used only by the acquisition task, one
  // series at a time (a series begins after the last one's clean-up, which leaves it empty);
  // made with the streamer, so a series does not wait for its buffer when it starts.
  Batch batch_;
  // Last: it ends before anything its operations use goes.
  // Every control operation runs here, one at a time; the acquisition task posts its end here too.
  base::Executor owner_{{.capacity = kMaxWaitingOperations, .onFault = [](const std::exception& e) {
                           // Operations report failures as values; this is a fault, kept to that one operation.
                           base::log("ERROR: a control operation failed: {}", e.what());
                         }}};
};

}  // namespace streamer
