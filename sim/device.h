#pragma once
// One simulated detector. All of its state sits behind one mutex, so status queries, reads and
// interrupts may come from different threads; a blocked read waits on the condition variable
// and wakes for new words, an interrupt, a closed pipe or a released device. Otherwise it waits
// out its time-out, also on an idle device, as a detector does.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "config.h"
#include "report.h"
#include "sdk/sctdc_api.h"
#include "word_stream.h"

namespace sim {

class Device {
 public:
  explicit Device(Config config);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int status(int* status);
  int format(sc_tdc_format* format);
  int pipeOpen();
  int pipeClose();
  std::int64_t pipeRead(void* buffer, unsigned long bufferSize, unsigned int timeoutMs);
  int startMeasure(int exposureMs);
  int interrupt();
  int binSize(double* binSizeNs);
  // Ends the device: waiting readers return, every later call fails.
  void release();

 private:
  using Clock = std::chrono::steady_clock;

  // The injected fault of this call, if any (0 otherwise); counts the call.
  int fault(Call call);
  // Waits out the configured delay of the call, with the lock released meanwhile; false if the
  // device was released during the wait.
  bool delay(Call call, std::unique_lock<std::mutex>& lock);
  // Measurement time of `now`: wall time since the start less the time the measurement was held.
  std::int64_t measurementNs(Clock::time_point now) const;
  // The same, capped at the end of the measurement.
  std::int64_t horizon(Clock::time_point now) const;
  // The wall time at which the measurement reaches measurement time ns, unless held meanwhile.
  Clock::time_point wallTime(std::int64_t ns) const;
  // Puts the words made by `now` into the pipe as far as it has room: with `hold` the
  // measurement stands still at the word that does not fit, with `drop` the words that do not fit
  // are lost. A replay that is used up ends the measurement.
  void admit(Clock::time_point now);
  // A held measurement goes on once the pipe has room again.
  void resume(Clock::time_point now);
  // Words in the pipe: made by the horizon, not read, not lost to a full pipe.
  std::uint64_t pipeWords(std::int64_t horizonNs) const;
  // Takes words from the front of the pipe, passing over those lost to a full pipe.
  std::size_t takeFromPipe(std::uint64_t* out, std::size_t capacity, std::int64_t horizonNs, bool ended);
  bool exposing(Clock::time_point now) const;
  // Writes the report once the measurement is over; drops words nobody can read any more.
  void settle(Clock::time_point now);
  void dropUnread(Clock::time_point now);
  void notePeak(std::int64_t horizonNs);

  const Config config_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_:
  WordStream stream_;
  std::array<std::uint64_t, kCallCount> calls_{};
  bool released_ = false;
  bool pipeOpen_ = false;
  bool started_ = false;          // a measurement has been started since initialisation
  bool reported_ = false;         // the current measurement's end has been seen and reported
  std::uint64_t interrupts_ = 0;  // interrupts that ended a measurement; a blocked read returns on one
  Clock::time_point startTime_;
  std::int64_t endNs_ = 0;  // measurement time at which the current measurement ends
  MeasurementReport report_;
  // The measurement clock when the pipe is full and words are held back:
  std::int64_t heldNs_ = 0;     // wall time of the holds that have ended
  std::int64_t holdFrom_ = -1;  // measurement time at which the running hold began; -1: none
  // A pipe that drops: runs of stream words kept in the pipe, each followed by a run of words
  // that did not fit. Words are made in stream order, so they are passed over in that order.
  struct Run {
    std::uint64_t keep = 0;
    std::uint64_t lost = 0;
  };
  std::deque<Run> runs_;
  std::uint64_t admitted_ = 0;   // stream words kept or lost so far
  std::uint64_t lostAhead_ = 0;  // lost words the stream has not passed over yet
};

}  // namespace sim
