#pragma once
// The thread that owns the acquisition controller's configuration and state. Control operations
// run on it one at a time, in the order they were posted; the acquisition task posts its end
// here too. Nothing on it is shared with another thread, so it needs no lock of its own beyond
// its queue's.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace streamer {

class ControlOwner {
 public:
  // Starts the thread; throws std::system_error where none can be started.
  explicit ControlOwner(std::size_t capacity);
  // Closes, as close does.
  ~ControlOwner();
  ControlOwner(const ControlOwner&) = delete;
  ControlOwner& operator=(const ControlOwner&) = delete;

  // Queues `operation` unless `capacity` operations already wait or the owner is closed; a
  // refused operation is left as it was.
  bool tryPost(std::function<void()>&& operation);
  // Queues `operation` however many wait (for the few posts that must not be refused: an
  // acquisition's end, a caller that waits for its result); false once closed.
  bool post(std::function<void()> operation);
  // True on the owner's own thread.
  bool onOwner() const { return std::this_thread::get_id() == ownerId_; }
  // Runs what is queued, then ends the thread; later posts are refused. Not from the owner.
  void close();

 private:
  void run();
  bool enqueue(std::function<void()>& operation, bool bounded);

  const std::size_t capacity_;
  std::mutex mutex_;  // guards queue_ and closed_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::thread thread_;
  std::thread::id ownerId_;  // written before any operation can be posted
};

}  // namespace streamer
