/*
 * Sums connection deltas on a background thread: Monitor starts it, count adds each delta under
 * lock_, and Clients reads the sum under a shared lock.
 */
#include "streamer/monitor.h"

#include <latch>
#include <mutex>

namespace streamer {

std::unique_ptr<monitor> NewMonitor(connectionDeltaSource& source) { return std::make_unique<monitor>(source); }

// Joins without holding lock_, since count takes lock_ to finish and the two would otherwise
// deadlock.
monitor::~monitor() {
  counting_.request_stop();
  if (counting_.joinable()) counting_.join();
}

std::int64_t monitor::Clients() {
  std::shared_lock guard(lock_);
  return receivers_;
}

base::Status monitor::Monitor() {
  std::unique_lock guard(lock_);
  if (started_) return base::fail("monitoring already started");
  std::latch running(1);
  // Replacing the thread joins the one before, which has ended: it cleared started_.
  counting_ = std::jthread([this, &running](std::stop_token stop) {
    running.count_down();
    count(std::move(stop));
  });
  running.wait();
  // lock_ is still held, so count cannot clear the flag before it is set here.
  started_ = true;
  return {};
}

void monitor::count(std::stop_token stop) {
  const auto deltas = source_.ConnectionMonitor();
  while (auto delta = deltas->Receive(stop)) {
    std::unique_lock guard(lock_);
    receivers_ += *delta;
  }
  std::unique_lock guard(lock_);
  started_ = false;
}

}  // namespace streamer
