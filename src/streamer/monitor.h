#pragma once
// The receiver counter of the network output: adds up the +1 / -1 connection deltas that the
// transport reports.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "streamer/interfaces.h"

namespace streamer {

class monitor final : public ConnectionMonitor {
 public:
  // `source` must outlive the monitor.
  explicit monitor(connectionDeltaSource& source) : source_(source) {}
  monitor(const monitor&) = delete;
  monitor& operator=(const monitor&) = delete;
  // Stops the counting thread.
  ~monitor() override;

  // The sum of all deltas so far; not clamped at 0.
  std::int64_t Clients() override;

  // Starts the counting thread, which runs until the source's channel closes. Fails with
  // "monitoring already started" while one runs; a later start goes on from the count reached.
  base::Status Monitor();

 private:
  void count(std::stop_token stop);

  connectionDeltaSource& source_;
  std::shared_mutex lock_;
  std::int64_t receivers_ = 0;  // lock_
  bool started_ = false;        // lock_; true exactly while a counting thread runs
  std::jthread counting_;       // started and replaced under lock_ by Monitor
};

std::unique_ptr<monitor> NewMonitor(connectionDeltaSource& source);

}  // namespace streamer
