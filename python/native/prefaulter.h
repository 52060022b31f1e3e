#pragma once
// Touches the fresh memory of a growing RowBuffer ahead of the rows written into it, on a thread
// of its own. The kernel clears every page on its first touch, which for a fast series costs about
// as much as parsing its events; done here, it overlaps the parsing instead of adding to it.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>

namespace native {

class Prefaulter {
 public:
  // How far past the written rows memory is made ready: as far again as they reach, between these
  // two, so that a batch's rows do not leave much more touched memory behind than they use.
  static constexpr std::size_t kAheadBytes = std::size_t{128} << 20;
  static constexpr std::size_t kLeastAhead = std::size_t{4} << 20;
  static std::size_t reach(std::size_t written, std::size_t reserved) {
    return std::min(reserved, written + std::clamp(written, kLeastAhead, kAheadBytes));
  }

  Prefaulter();
  ~Prefaulter();
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

  // The mapping at `base` of `reserved` bytes has `written` bytes of rows: make the next ones ready
  // (up to reach()).
  void ahead(char* base, std::size_t written, std::size_t reserved);
  // The mapping at `base` is about to be handed on or unmapped: returns once it is no longer touched.
  void forget(const char* base);

 private:
  void run(const std::stop_token& stop);

  std::mutex lock_;  // guards everything below
  std::condition_variable_any changed_;
  char* base_ = nullptr;
  std::size_t ready_ = 0;   // bytes of the mapping made ready
  std::size_t target_ = 0;  // bytes it should have ready
  bool busy_ = false;       // touching the mapping now, outside the lock
  std::jthread thread_;     // last: starts once the state above exists
};

}  // namespace native
