/*
 * Makes the words of a simulated measurement, either generated from the configured rate and layout
 * or copied from a replay. Due counts come from integer arithmetic on measurement time, so made,
 * backlog and nextWordNs answer without making a word. take compares those counts with out_, what
 * was handed out so far, and walks slot_ and phase_ so that a read stopped by a full buffer
 * resumes at the next word. restart sets that shared position back; horizons passed after it must
 * not decrease, since backlog and the replay path subtract unsigned counts.
 */
#include "word_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

}  // namespace

// A field of no length, or starting past bit 63, gets a zero mask and so adds nothing. One that
// runs over the top is cut: offset 60 with length 8 keeps 4 bits, mask 15. Width 64 is handled
// apart because shifting a 64-bit value by 64 is undefined.
EventGenerator::Field EventGenerator::place(std::uint8_t offset, std::uint8_t length) {
  if (length == 0 || offset >= 64) return {};
  const unsigned width = std::min<unsigned>(length, 64u - offset);
  const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  return {offset, mask};
}

EventGenerator::EventGenerator(const Config& config) : state_(config.seed) {
  const auto& f = config.format;
  const Field fields[] = {
      place(f.channel_offset, f.channel_length),   place(f.time_data_offset, f.time_data_length),
      place(f.time_tag_offset, f.time_tag_length), place(f.start_counter_offset, f.start_counter_length),
      place(f.dif1_offset, f.dif1_length),         place(f.dif2_offset, f.dif2_length),
      place(f.sum_offset, f.sum_length),           place(f.sign_counter_offset, f.sign_counter_length),
  };
  for (const auto& field : fields) randomMask_ |= field.mask << field.shift;

  x_ = fields[4];
  y_ = fields[5];
  spot_ = config.distribution == Distribution::Spot && (x_.mask != 0 || y_.mask != 0);
  if (spot_) {
    // The spot's bits must leave the random mask, or the OR in next would spoil the drawn
    // position.
    randomMask_ &= ~(x_.mask << x_.shift) & ~(y_.mask << y_.shift);
    const auto half = [](const Field& fd) { return static_cast<double>(fd.mask) / 2; };
    centreX_ = config.spotX >= 0 ? config.spotX : half(x_);
    centreY_ = config.spotY >= 0 ? config.spotY : half(y_);
    // Without a positive sigma the wider field sets it for both axes: 14 bits give 16384 / 16 =
    // 1024.
    sigma_ = config.spotSigma > 0 ? config.spotSigma : (static_cast<double>(std::max(x_.mask, y_.mask)) + 1) / 16;
  }
}

std::uint64_t EventGenerator::spotValue(const Field& f, double centre) {
  if (f.mask == 0) return 0;
  // Sum of four uniforms: close enough to a normal distribution, and cheap.
  const std::uint64_t r = random();
  double sum = 0;
  // One draw supplies all four: each 16-bit quarter becomes a uniform from 0 to just under 1, so
  // the sum has mean 2 and variance 1/3, and the result stays within about 3.46 sigma of the
  // centre.
  for (int i = 0; i < 4; ++i) sum += static_cast<double>((r >> (16 * i)) & 0xFFFF);
  const double normal = (sum / 65536.0 - 2.0) * 1.7320508075688772;  // unit variance
  const double v = std::round(centre + sigma_ * normal);
  // A wide field's largest value rounds up as a double, so the top end is compared, not cast.
  std::uint64_t u = 0;
  if (v >= static_cast<double>(f.mask)) {
    u = f.mask;
  } else if (v > 0) {
    u = static_cast<std::uint64_t>(v);
  }
  return u << f.shift;
}

std::uint64_t EventGenerator::spotBits() { return spotValue(x_, centreX_) | spotValue(y_, centreY_); }

// Leaves generator_ as it is, so a second measurement draws on from there instead of repeating the
// first.
void WordStream::restart() {
  replayPos_ = 0;
  slot_ = 1;
  phase_ = Phase::Events;
  out_ = {};
}

std::uint64_t WordStream::eventsBy(std::int64_t ns) const {
  if (config_.maxRate) return out_.events;
  if (ns <= 0) return 0;
  // ns * rate / 1e9 without overflow: seconds and the rest apart.
  const auto rate = config_.eventsPerSecond;
  const auto t = static_cast<std::uint64_t>(ns);
  const auto perSecond = static_cast<std::uint64_t>(kNsPerSecond);
  return t / perSecond * rate + t % perSecond * rate / perSecond;
}

std::int64_t WordStream::eventTime(std::uint64_t index) const {
  // The first time at which eventsBy reaches index + 1.
  const auto rate = config_.eventsPerSecond;
  if (rate == 0) return std::numeric_limits<std::int64_t>::max();
  const std::uint64_t n = index + 1;
  const auto perSecond = static_cast<std::uint64_t>(kNsPerSecond);
  const std::uint64_t seconds = n / rate;
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNsPerSecond) - 1) {
    return std::numeric_limits<std::int64_t>::max();
  }
  // Rounded up, so that eventsBy at this time already counts the event. At 3 events a second the
  // first falls at 333,333,334 ns; one nanosecond earlier eventsBy still gives 0.
  const std::uint64_t rest = (n % rate * perSecond + rate - 1) / rate;
  return static_cast<std::int64_t>(seconds * perSecond + rest);
}

std::uint64_t WordStream::replayDue(std::int64_t ns) const {
  if (config_.maxRate) return replayPos_;
  return std::min<std::uint64_t>(eventsBy(ns), replay_->size());
}

std::int64_t WordStream::replayEndNs() const {
  if (replay_ == nullptr || config_.maxRate) return std::numeric_limits<std::int64_t>::max();
  return eventTime(replay_->size() - 1);
}

std::uint64_t WordStream::madeTotal(std::int64_t horizonNs) const {
  if (replay_ != nullptr) return replayDue(horizonNs);
  return made(horizonNs).total();
}

std::size_t WordStream::takeReplay(std::uint64_t* out, std::size_t capacity, std::int64_t horizonNs, bool ended) {
  std::uint64_t due = replayDue(horizonNs);
  // The maximum rate has no schedule, so a live reader may have the rest of the file at once. An
  // ended measurement or a null buffer keeps due at replayPos_, and nothing is taken.
  if (config_.maxRate && !ended && out != nullptr) due = replay_->size();
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(due - replayPos_, capacity));
  for (std::size_t i = 0; i < n; ++i) {
    const auto w = (*replay_)[replayPos_ + i];
    if (out != nullptr) out[i] = w;
    if (w == kMillisecondMarker) {
      ++out_.markers;
    } else if (w == kStatisticsDivider) {
      ++out_.statisticsDividers;
    } else if (w == kMeasurementDivider) {
      ++out_.measurementDividers;
    } else {
      ++out_.events;
    }
  }
  replayPos_ += n;
  return n;
}

WordCounts WordStream::made(std::int64_t horizonNs) const {
  WordCounts c;
  if (replay_ != nullptr) {
    // The words handed out are counted already; those due but waiting are counted here.
    c = out_;
    const auto due = replayDue(horizonNs);
    for (auto i = replayPos_; i < due; ++i) {
      const auto w = (*replay_)[i];
      c.markers += w == kMillisecondMarker ? 1u : 0u;
      c.statisticsDividers += w == kStatisticsDivider ? 1u : 0u;
      c.measurementDividers += w == kMeasurementDivider ? 1u : 0u;
      c.events += sctdc::isSpecialWord(w) ? 0u : 1u;
    }
    return c;
  }
  c.events = eventsBy(horizonNs);
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(horizonNs, 0) / kNsPerMs);
  if (config_.millisecondMarkers) c.markers = ms;
  if (config_.statisticsDividerIntervalMs > 0) c.statisticsDividers = ms / config_.statisticsDividerIntervalMs;
  if (config_.measurementDividerIntervalMs > 0) c.measurementDividers = ms / config_.measurementDividerIntervalMs;
  return c;
}

std::size_t WordStream::take(std::uint64_t* out, std::size_t capacity, std::int64_t horizonNs, bool ended) {
  if (replay_ != nullptr) return takeReplay(out, capacity, horizonNs, ended);
  std::size_t count = 0;
  // Writes without checking the capacity: the loop tests it before each phase, and a phase puts at
  // most one word.
  auto put = [&](std::uint64_t word, std::uint64_t& counter) {
    if (out != nullptr) out[count] = word;
    ++count;
    ++counter;
  };
  while (count < capacity) {
    const std::int64_t slotEnd = slot_ * kNsPerMs;
    const bool complete = slotEnd <= horizonNs;
    switch (phase_) {
      case Phase::Events: {
        std::uint64_t limit = 0;
        if (!config_.maxRate) {
          // Stopping at the slot's end keeps later events behind this slot's marker, even when the
          // horizon is many slots ahead.
          limit = eventsBy(std::min(slotEnd, horizonNs));
        } else if (complete || ended || out == nullptr) {
          limit = out_.events;  // nothing more is made for a past slot, nor for a closed pipe
        } else {
          limit = std::numeric_limits<std::uint64_t>::max();
        }
        if (out_.events < limit) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - out_.events, capacity - count));
          if (out != nullptr) {
            for (std::size_t i = 0; i < n; ++i) out[count + i] = generator_.next();
          }
          count += n;
          out_.events += n;
          continue;
        }
        // The slot is still running: staying in Events lets a later call add to it before its
        // marker.
        if (!complete) return count;
        phase_ = Phase::Marker;
        break;
      }
      case Phase::Marker:
        // The phase moves on before the word is put, so a buffer filled by this marker does not
        // get it twice.
        phase_ = Phase::Statistics;
        if (config_.millisecondMarkers) put(kMillisecondMarker, out_.markers);
        break;
      case Phase::Statistics: {
        phase_ = Phase::Measurement;
        const auto every = config_.statisticsDividerIntervalMs;
        if (every > 0 && static_cast<std::uint64_t>(slot_) % every == 0)
          put(kStatisticsDivider, out_.statisticsDividers);
        break;
      }
      case Phase::Measurement: {
        phase_ = Phase::Events;
        const auto every = config_.measurementDividerIntervalMs;
        if (every > 0 && static_cast<std::uint64_t>(slot_) % every == 0) {
          put(kMeasurementDivider, out_.measurementDividers);
        }
        ++slot_;
        break;
      }
    }
  }
  return count;
}

std::int64_t WordStream::nextWordNs() const {
  if (replay_ != nullptr) {
    if (exhausted()) return std::numeric_limits<std::int64_t>::max();
    return config_.maxRate ? 0 : eventTime(replayPos_);
  }
  const std::int64_t slotEnd = slot_ * kNsPerMs;
  // A take whose buffer filled up among a slot's closing words leaves the phase past Events; what
  // is left of them is due at the slot's end.
  if (phase_ != Phase::Events) return slotEnd;
  if (config_.maxRate) return 0;
  return std::min(slotEnd, eventTime(out_.events));
}

}  // namespace sim
