#pragma once
// A few threads that share one job with the caller: run(n, task) runs task(0) ... task(n - 1),
// spread over the pool's threads and the calling thread, and returns once all have run. One
// run at a time; the threads sleep between runs and are stopped and joined with the pool.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace base {

class WorkPool {
 public:
  using Task = std::function<void(std::size_t)>;

  // `name`: the threads' name in top and perf (at most 15 characters).
  explicit WorkPool(std::size_t threads, std::string name = "morv-helper");
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void run(std::size_t n, const Task& task);

 private:
  void work(std::stop_token stop);
  // Takes the next index of the run under way and runs it; false when none is left.
  bool runOne(std::unique_lock<std::mutex>& lock);

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  const Task* task_ = nullptr;         // of the run under way
  std::size_t count_ = 0;              // its indices
  std::size_t next_ = 0;               // the next one not yet taken
  std::size_t pending_ = 0;            // taken or not, not yet done
  std::vector<std::jthread> threads_;  // last: they start once the rest is set up
};

}  // namespace base
