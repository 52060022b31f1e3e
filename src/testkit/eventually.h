#pragma once
// Waiting in tests for something another thread or process makes happen. A test that waits
// without a deadline hangs until ctest kills it minutes later and says nothing of what it waited
// for; with `eventually` the assertion around it fails in seconds and names the condition.
//
//   ASSERT_TRUE(testkit::eventually([&] { return sink.count() == 3; })) << "three batches";

#include <chrono>
#include <thread>

namespace testkit {

// Generous, so that a slow sanitizer build on a busy machine never reaches it: only a broken
// test waits this long.
inline constexpr std::chrono::seconds kPatience{20};

// Asks `predicate` every `interval` until it holds (true) or `timeout` has passed (false). A
// predicate that costs the system under test something, a request to a service, asks less often.
template <class Predicate>
[[nodiscard]] bool eventually(Predicate&& predicate, std::chrono::milliseconds timeout = kPatience,
                              std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace testkit
