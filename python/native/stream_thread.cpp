/*
 * Moves items from a stream core to callers on other threads. One loop polls the core and queues
 * what it returns under a lock; take() empties the queue, and that also lets a loop held back by
 * too many queued batches read on. Both sides wait on one condition variable, so each change
 * notifies all.
 */
#include "native/stream_thread.h"

#include <pthread.h>

namespace native {
namespace {

// How long the thread reads before it looks at its stop request again.
constexpr auto kReadStep = std::chrono::milliseconds(50);

}  // namespace

StreamThread::StreamThread(std::string host, std::string port, std::chrono::milliseconds handshakeTimeout)
    : core_(std::move(host), std::move(port), handshakeTimeout),
      endpoint_(core_.endpoint()),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

StreamThread::~StreamThread() { (void)stop(); }

void StreamThread::run(const std::stop_token& stop) {
  (void)pthread_setname_np(pthread_self(), "morv-stream");  // so that top and perf tell the threads apart
  while (!stop.stop_requested() && !gaveUp_) {
    {
      std::unique_lock hold(lock_);
      changed_.wait(hold, stop, [this] { return queuedBatches_ < kMaxQueuedBatches; });
      if (stop.stop_requested()) return;
    }
    // Polled without the lock, so take() can empty the queue during a read.
    auto items = core_.poll(kReadStep);
    connected_ = core_.connected();
    gaveUp_ = core_.gaveUp();
    // Giving up passes through the lock and the notify even with no items, else a take() already
    // waiting would sleep out its timeout.
    if (items.empty() && !gaveUp_) continue;
    {
      std::lock_guard hold(lock_);
      for (auto& item : items) {
        if (isBatch(item)) ++queuedBatches_;
        items_.push_back(std::move(item));
      }
    }
    changed_.notify_all();
  }
}

std::vector<StreamItem> StreamThread::take(std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  changed_.wait_for(hold, timeout, [this] { return !items_.empty() || gaveUp_; });
  std::vector<StreamItem> out;
  out.reserve(items_.size());
  for (auto& item : items_) out.push_back(std::move(item));
  items_.clear();
  queuedBatches_ = 0;
  hold.unlock();
  changed_.notify_all();
  return out;
}

std::vector<StreamItem> StreamThread::stop() {
  // The core may be touched here only after the join.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  auto out = take(std::chrono::milliseconds(0));
  for (auto& item : core_.stop()) out.push_back(std::move(item));
  connected_ = false;
  return out;
}

}  // namespace native
