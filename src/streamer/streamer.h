#pragma once
// The acquisition controller: holds the configuration and the service state, and runs one
// acquisition task per series that reads, decodes, batches and sends the detector's events.
//
// Locks: `lock_` guards the configuration, the state, the series number, the decoder and the
// current series. The control operations hold it across their whole run and may take the
// receiver counter's or the transport's lock inside it; those are never held while taking
// `lock_`. A series' own hand-shake state has its own mutex (see series.h), taken inside
// `lock_` by Stop and Start, and without it by the task. `snapshotMutex_` guards a copy of the
// state that State reads, so that it never waits for a Start or Stop; it is taken inside `lock_`
// and never held while taking another lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "decoder/decoder.h"
#include "httpserver/application.h"
#include "streamer/batch.h"
#include "streamer/interfaces.h"
#include "streamer/series.h"
#include "streamer/statistics.h"
#include "types/state.h"

namespace streamer {

struct Acquisition;

class streamer final : public httpserver::application {
 public:
  // Stop answers within this much of its request, also when a device call hangs.
  static constexpr std::chrono::milliseconds kStopBound{5000};

  // New: a streamer in READY with a zero configuration; it owns none of its collaborators.
  streamer(OutputStream& outputStream, ConnectionMonitor& monitor, DetectorDevice& detectorDevice);
  // Stops a running series and waits for its clean-up.
  ~streamer() override;
  streamer(const streamer&) = delete;
  streamer& operator=(const streamer&) = delete;

  types::State State() override;
  types::Configuration Configuration() override;
  base::Status Configure(types::Configuration config) override;
  base::Status UpdateConfiguration(const std::function<void(types::Configuration&)>& change) override;
  base::Status Start() override;
  base::Status Stop() override;
  base::Status Reset() override;

  // The acquisition's counters; never waits for a control operation or the acquisition task.
  ::streamer::Statistics Statistics() const { return stats_.Snapshot(); }

 private:
  base::Status connectedClients();
  void updateState(types::StateKey key, std::optional<base::Error> err);
  void updateStateLocked(types::StateKey key, std::optional<base::Error> err);

  // Start's steps from the device calls on; undoes what it did when a step fails.
  base::Status startSeries(const types::Configuration& config);
  // Waits until the previous series has cleaned up, hurrying it with a stop request when its
  // sends still wait for a stalled receiver after a while; `lock_` is held. False if it is still
  // stuck after that (a device call that hangs).
  bool awaitCleanUp();
  // Closes a pipe that an earlier series or start could not close; `lock_` is held.
  base::Status closePipeLeftOpen();

  // The acquisition task (acquire.cpp).
  void acquireData(Series& series);
  // Records an end the task found itself (idle or failure), unless a waiting Stop takes it.
  void recordEnd(Series& series, types::StateKey key, std::optional<base::Error> err);
  // The end after a failure: what was read is sent within a short budget, the measurement is
  // interrupted and, unless the device itself failed, what it still holds is read out and counted
  // as not delivered; the count goes into the recorded error.
  void failurePath(Series& series, Acquisition& a, base::Error cause, bool readOutDevice);
  void countLeftInDevice(Series& series, Acquisition& a, std::chrono::steady_clock::time_point deadline);
  // The end after a stop request: what the device still holds is read out and sent within the
  // stop's time budget; what cannot be delivered in it is counted and makes the end an ERROR, as
  // does a device too slow to be read out in it.
  void stopPath(Series& series, Acquisition& a);
  // Sends what is left and the series-end message, closes the pipe and, unless that was done
  // already, stops the measurement.
  void cleanUp(Series& series, Acquisition& a, const skarnel::SendLimit& limit, bool measurementStopped);
  bool stopMeasurement(Series& series);
  // Sends the batch so far; a failed send counts its events as not delivered, unless it was cut
  // short by a stop request and `keepOnStop` holds: then it waits in `a` for the stop path.
  bool sendBatch(Acquisition& a, const skarnel::SendLimit& limit, bool keepOnStop);
  bool sendPending(Acquisition& a, const skarnel::SendLimit& limit);
  // The pending batch and the batch so far; what cannot be sent is counted.
  void deliverRest(Acquisition& a, const skarnel::SendLimit& limit);
  void sendEnd(const skarnel::SendLimit& limit);
  void noteBatchSent(const messageData& message, base::Duration took);
  static std::string notDeliveredNote(const Acquisition& a);

  OutputStream& outputStream_;
  ConnectionMonitor& monitor_;
  DetectorDevice& detectorDevice_;

  std::shared_mutex lock_;
  types::Configuration config_;
  types::State state_;
  std::mutex snapshotMutex_;
  types::State snapshot_;  // snapshotMutex_; a copy of state_
  bool pipeLeftOpen_ = false;
  StatisticsCounters stats_;  // atomics of its own
  const base::Duration readTimeout_ = std::chrono::milliseconds(50);
  const base::Duration timeBufferDuration_ = std::chrono::seconds(1);
  std::int64_t seriesID_ = 0;
  decoder::decoder decoder_{};
  std::shared_ptr<Series> series_;  // the last series begun; its task reads it without `lock_`
  std::jthread task_;
  // The events gathered since the last batch message. Used only by the acquisition task, one
  // series at a time (a series begins after the last one's clean-up, which leaves it empty);
  // made with the streamer, so a series does not wait for its buffer when it starts.
  Batch batch_;
};

}  // namespace streamer
