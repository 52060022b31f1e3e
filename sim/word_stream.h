#pragma once
// The words one measurement makes, as a function of measurement time. Nothing is generated
// ahead: a read takes the words due by "now", which are made on the spot. Time runs in slots of
// one millisecond; slot k holds the events that fall into it, then its millisecond marker, then
// the divider words due at k ms. So markers stand in time order among the events.

#include <cstddef>
#include <cstdint>

#include "config.h"
#include "sdk/sctdc_codes.h"

namespace sim {

using sctdc::kMeasurementDivider;
using sctdc::kMillisecondMarker;
using sctdc::kStatisticsDivider;

inline constexpr std::int64_t kNsPerMs = 1'000'000;

// Event words with random field values in the configured layout. Never one of the three special
// words: those the reader would take for markers or dividers.
class EventGenerator {
 public:
  explicit EventGenerator(const Config& config);

  std::uint64_t next() {
    std::uint64_t w = 0;
    for (int draw = 0; draw < kDrawsForAnEvent; ++draw) {
      w = random() & randomMask_;
      if (spot_) w |= spotBits();
      if (!sctdc::isSpecialWord(w)) return w;
    }
    // A layout where every word comes out special (a spot pinned to the top of a field that fills
    // the word's high bits, and no random bits below it) would loop for ever: such a word has its
    // three lowest bits cleared instead, the nearest event below the special words.
    return w & ~std::uint64_t{7};
  }

 private:
  // Draws until a word is not special; far more than any layout with a random bit needs.
  static constexpr int kDrawsForAnEvent = 64;

  struct Field {
    unsigned shift = 0;
    std::uint64_t mask = 0;  // 0: the word has no bits of this field
  };
  static Field place(std::uint8_t offset, std::uint8_t length);

  // splitmix64: one add and two multiplies per 64 random bits.
  std::uint64_t random() {
    std::uint64_t z = (state_ += 0x9E37'79B9'7F4A'7C15u);
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9u;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBu;
    return z ^ (z >> 31);
  }
  std::uint64_t spotBits();
  std::uint64_t spotValue(const Field& f, double centre);

  std::uint64_t state_;
  std::uint64_t randomMask_ = 0;
  bool spot_ = false;
  Field x_, y_;
  double centreX_ = 0, centreY_ = 0, sigma_ = 1;
};

struct WordCounts {
  std::uint64_t events = 0;
  std::uint64_t markers = 0;
  std::uint64_t statisticsDividers = 0;
  std::uint64_t measurementDividers = 0;
  std::uint64_t total() const { return events + markers + statisticsDividers + measurementDividers; }
};

// With a replay file the words are the file's, in its order, one at a time at the event rate
// (or as fast as they are read at the maximum rate); no markers or dividers are added, the
// file's own stand where they were recorded.
class WordStream {
 public:
  explicit WordStream(const Config& config) : config_(config), generator_(config), replay_(config.replayWords.get()) {}

  // Begins a new measurement at measurement time 0.
  void restart();

  // Hands out words made by measurement time `horizonNs` that were not handed out yet, at most
  // `capacity`, in time order. With `out` null they are counted and dropped (a closed pipe).
  // `ended`: the measurement is over, nothing comes after `horizonNs`. At the maximum rate the
  // events of the running millisecond are made as the reader asks for them.
  std::size_t take(std::uint64_t* out, std::size_t capacity, std::int64_t horizonNs, bool ended);

  // The words made by `horizonNs`, and those handed out (read or dropped) so far.
  WordCounts made(std::int64_t horizonNs) const;
  const WordCounts& handedOut() const { return out_; }
  // made(horizonNs).total(), without counting kinds.
  std::uint64_t madeTotal(std::int64_t horizonNs) const;
  std::uint64_t backlog(std::int64_t horizonNs) const { return madeTotal(horizonNs) - out_.total(); }

  // A replay's words are all made; never for generated words.
  bool exhausted() const { return replay_ != nullptr && replayPos_ >= replay_->size(); }
  // The measurement time at which a replay's last word is made; the largest time when never.
  std::int64_t replayEndNs() const;

  // The measurement time at which the next word is due; at the maximum rate, 0 while events can
  // still be made.
  std::int64_t nextWordNs() const;

 private:
  enum class Phase : std::uint8_t { Events, Marker, Statistics, Measurement };
  std::uint64_t eventsBy(std::int64_t ns) const;  // events due by measurement time ns
  std::int64_t eventTime(std::uint64_t index) const;
  std::uint64_t replayDue(std::int64_t ns) const;  // replay words due by measurement time ns
  std::size_t takeReplay(std::uint64_t* out, std::size_t capacity, std::int64_t horizonNs, bool ended);

  const Config& config_;
  EventGenerator generator_;
  std::int64_t slot_ = 1;  // the millisecond slot being handed out, counted from 1
  Phase phase_ = Phase::Events;
  WordCounts out_;
  const std::vector<std::uint64_t>* replay_;  // null: generated words
  std::size_t replayPos_ = 0;                 // replay words handed out
};

}  // namespace sim
