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

// The simulator's default layout as its device makes it (sim/config.h: channel 4 bits, time tag 8,
// x and y 14, t 24), uniform random values from a fixed seed, the millisecond counter running up
// as in a one-second batch: the events morv-receive reads from the simulated detector, about 85
// bytes of JSON each.
inline std::vector<types::Event> simulatorEvents(std::size_t count) {
  std::mt19937_64 random(7);
  std::vector<types::Event> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& e = out[i];
    const auto word = random();
    e.set(types::EventField::Channel, word & 0xf);
    e.set(types::EventField::TimeTag, word >> 4 & 0xff);
    e.set(types::EventField::XCoordinate, word >> 12 & 0x3fff);
    e.set(types::EventField::YCoordinate, word >> 26 & 0x3fff);
    e.set(types::EventField::TimeCoordinate, word >> 40 & 0xffffff);
    e.MillisecondCounter = static_cast<std::int64_t>(i * 1000 / count);
  }
  return out;
}

}  // namespace bench
