#include "streamer/control_owner.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace streamer {

ControlOwner::ControlOwner(std::size_t capacity) : capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
  ownerId_ = thread_.get_id();
}

ControlOwner::~ControlOwner() { close(); }

bool ControlOwner::tryPost(std::function<void()>&& operation) { return enqueue(operation, true); }

bool ControlOwner::post(std::function<void()> operation) { return enqueue(operation, false); }

bool ControlOwner::enqueue(std::function<void()>& operation, bool bounded) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || (bounded && queue_.size() >= capacity_)) return false;
    queue_.push_back(std::move(operation));
  }
  wake_.notify_one();
  return true;
}

void ControlOwner::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ControlOwner::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed, and everything queued has run
    std::function<void()> operation = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      operation();
    } catch (const std::exception& e) {
      // Operations report failures as values; this is a fault, kept to that one operation.
      base::log("ERROR: a control operation failed: {}", e.what());
    }
    operation = nullptr;  // what it holds goes before the next one runs
    lock.lock();
  }
}

}  // namespace streamer
