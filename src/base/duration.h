#pragma once
// Durations are signed 64-bit counts of nanoseconds throughout the service.

#include <chrono>
#include <string>

namespace base {

using Duration = std::chrono::nanoseconds;

// The duration as text, largest unit first: "1.5s", "250ms", "2m0s", "1h0m0s", "0s", "-3µs".
std::string durationText(Duration d);

}  // namespace base
