/*
 * Populates a mapping's pages from one background thread, in steps of at most 2 MiB. ahead() moves
 * the goal under the lock, run() works towards it with the lock released around madvise, and
 * forget() withdraws the mapping.
 */
#include "native/prefaulter.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>

namespace native {
namespace {

constexpr std::size_t kStep = std::size_t{2} << 20;  // one huge page

}  // namespace

Prefaulter::Prefaulter() : thread_([this](const std::stop_token& stop) { run(stop); }) {}

Prefaulter::~Prefaulter() {
  thread_.request_stop();
  thread_.join();
}

void Prefaulter::ahead(char* base, std::size_t written, std::size_t reserved) {
  {
    std::lock_guard hold(lock_);
    if (base != base_) {
      base_ = base;
      ready_ = 0;
    }
    // Rows already written have touched their own pages: with 5 MiB written, work starts at 4 MiB
    // and aims for 10.
    ready_ = std::max(ready_, written / kStep * kStep);
    target_ = reach(written, reserved);
    if (ready_ >= target_) return;
  }
  changed_.notify_all();
}

void Prefaulter::forget(const char* base) {
  std::unique_lock hold(lock_);
  if (base != base_) return;
  // Cleared before the wait, so no further step starts while the current one finishes.
  base_ = nullptr;
  changed_.wait(hold, [this] { return !busy_; });
}

void Prefaulter::run(const std::stop_token& stop) {
  (void)pthread_setname_np(pthread_self(), "morv-prefault");
  std::unique_lock hold(lock_);
  while (changed_.wait(hold, stop, [this] { return base_ != nullptr && ready_ < target_; })) {
    char* at = base_ + ready_;
    const std::size_t bytes = std::min(kStep, target_ - ready_);
    busy_ = true;
    hold.unlock();
    // Without MADV_POPULATE_WRITE (kernels before 5.14) the rows' own writes fault the pages in.
    const bool done = ::madvise(at, bytes, MADV_POPULATE_WRITE) == 0;
    hold.lock();
    busy_ = false;
    // The mapping or ready_ may have changed meanwhile; then this result is dropped. A failure
    // counts as reaching the target, so the loop sleeps instead of retrying endlessly.
    if (base_ != nullptr && at == base_ + ready_) ready_ = done ? ready_ + bytes : target_;
    changed_.notify_all();
  }
}

}  // namespace native
