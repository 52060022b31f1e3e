#pragma once
// One thread that runs jobs one at a time, in the order they were posted. Its queue is bounded,
// and each post says what a full queue means for it:
//
//   tryPost     refused: the job stays with its caller (requests that may be answered "busy")
//   post        waits until there is room: a producer is held back, nothing is dropped
//   postAlways  taken however many wait, for the few posts that must neither be refused nor wait
//               (each caller bounds how many of these it makes)
//
// Closing runs what is queued, then ends the thread; every later post is refused.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace base {

class Executor {
 public:
  using Job = std::function<void()>;

  struct Options {
    std::size_t capacity = 1;  // jobs waiting, beside the one running
    // The thread's name in top and perf (at most 15 characters); empty: the process's.
    std::string threadName{};
    // Called on the executor's thread with what a job threw; the next job runs after it. Without
    // one, a job that throws ends the process.
    std::function<void(const std::exception&)> onFault{};
  };

  // Starts the thread; throws std::system_error where none can be started.
  explicit Executor(Options options);
  // Closes, as close does.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // False, leaving `job` as it was, when `capacity` jobs wait already or the executor is closed.
  bool tryPost(Job&& job);
  // Waits while `capacity` jobs wait; false once closed.
  bool post(Job job);
  // False once closed.
  bool postAlways(Job job);
  // Waits until every job posted before has run; what they changed is then visible to the caller.
  void drain();
  // True on the executor's own thread.
  bool onExecutor() const { return std::this_thread::get_id() == threadId_; }
  // Runs what is queued, then ends the thread. Not from the executor's own thread.
  void close();

 private:
  void run();
  void runOne(Job& job);

  const Options options_;
  std::mutex mutex_;  // guards queue_, running_ and closed_; never held while a job runs
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool running_ = false;  // a job taken from the queue has not finished yet
  bool closed_ = false;
  std::thread thread_;
  std::thread::id threadId_;  // written before any job can be posted
};

}  // namespace base
