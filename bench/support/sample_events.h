#pragma once
// The events the benchmarks send and read: the simulator's default layout (channel 4 bits, time
// tag 32 bits, x and y 12 bits, t 16 bits), random values from a fixed seed, the millisecond
// counter running up over the events as in a one-second batch.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "types/event.h"

namespace bench {

inline std::vector<types::Event> sampleEvents(std::size_t count) {
  std::mt19937_64 random(42);
  std::vector<types::Event> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& e = out[i];
    const auto word = random();
    e.set(types::EventField::Channel, word & 0xf);
    e.set(types::EventField::TimeTag, word >> 4 & 0xffffffff);
    e.set(types::EventField::XCoordinate, word >> 36 & 0xfff);
    e.set(types::EventField::YCoordinate, word >> 48 & 0xfff);
    e.set(types::EventField::TimeCoordinate, random() & 0xffff);
    e.MillisecondCounter = static_cast<std::int64_t>(i * 1000 / count);
  }
  return out;
}

}  // namespace bench
