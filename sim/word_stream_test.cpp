/*
 * Checks the word stream and the event generator against sequences and counts worked out by hand.
 * The stream tests take words at chosen horizons and compare their kinds as short strings, or
 * compare the counts the stream reports. The generator tests draw many words and look at their
 * bits. A WordStream keeps a reference to its Config, so the tests hold the Config in a local
 * variable that outlives the stream.
 */
#include "word_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "sdk/sctdc_codes.h"

namespace sim {
namespace {

constexpr std::int64_t ms(double n) { return static_cast<std::int64_t>(n * 1'000'000); }

// Compact picture of a word sequence: "e" per event, "M" marker, "S" and "D" dividers.
std::string shape(const std::vector<std::uint64_t>& words) {
  std::string s;
  for (auto w : words) {
    s += w == kMillisecondMarker ? 'M' : w == kStatisticsDivider ? 'S' : w == kMeasurementDivider ? 'D' : 'e';
  }
  return s;
}

std::vector<std::uint64_t> take(WordStream& s, std::int64_t horizon, bool ended = false, std::size_t cap = 100'000) {
  std::vector<std::uint64_t> out(cap);
  out.resize(s.take(out.data(), cap, horizon, ended));
  return out;
}

Config rate(std::uint64_t perSecond) {
  Config c;
  c.eventsPerSecond = perSecond;
  return c;
}

// At 3000 a second 2.5 ms make 7.5 events, so 7 are out and the third millisecond stays open. The
// take at 4 ms completes it with two more events before its marker.
TEST(WordStream, EventsOfEachMillisecondComeBeforeItsMarker) {
  const Config c = rate(3000);
  WordStream s(c);
  EXPECT_EQ(shape(take(s, ms(2.5))), "eeeMeeeMe");
  EXPECT_EQ(shape(take(s, ms(2.5))), "") << "nothing new at the same time";
  EXPECT_EQ(shape(take(s, ms(4))), "eeMeeeM");
  EXPECT_EQ(s.handedOut().events, 12u);
  EXPECT_EQ(s.handedOut().markers, 4u);
}

// A null buffer lets the cases with up to a billion events run without storing or generating them.
// Fractions are cut: 3 a second for 500 ms is 1.5, which gives 1 event.
TEST(WordStream, CountsFollowTheRateExactly) {
  struct Case {
    std::uint64_t perSecond;
    std::int64_t horizon;
    std::uint64_t events;
  };
  const Case cases[] = {
      {10'000, ms(200), 2000}, {1, ms(999), 0},
      {1, ms(1000), 1},        {7, ms(1000), 7},
      {0, ms(50), 0},          {1'000'000'000, ms(3), 3'000'000},
      {3, ms(500), 1},         {999'999'999, ms(1000), 999'999'999},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.perSecond);
    const Config c = rate(k.perSecond);
    WordStream s(c);
    EXPECT_EQ(s.made(k.horizon).events, k.events);
    EXPECT_EQ(s.made(k.horizon).markers, static_cast<std::uint64_t>(k.horizon / kNsPerMs));
    const auto dropped = s.take(nullptr, SIZE_MAX, k.horizon, true);
    EXPECT_EQ(dropped, s.made(k.horizon).total());
    EXPECT_EQ(s.backlog(k.horizon), 0u);
  }
}

// A capacity of 1 stops take between a marker and its divider too, so this fails if the phase or
// slot is lost across calls. The 0.7 ms steps end at 37.1 ms; the last loop fetches the rest.
TEST(WordStream, AnyCapacityGivesTheSameSequence) {
  Config c = rate(12'345);
  c.statisticsDividerIntervalMs = 2;
  const std::int64_t end = ms(37.3);
  WordStream whole(c);
  const auto all = take(whole, end, true);
  for (std::size_t cap : {1u, 7u, 125u}) {
    SCOPED_TRACE(cap);
    WordStream pieces(c);
    std::vector<std::uint64_t> got;
    for (std::int64_t h = 0; h <= end; h += ms(0.7)) {
      for (auto part = take(pieces, h, false, cap); !part.empty(); part = take(pieces, h, false, cap)) {
        got.insert(got.end(), part.begin(), part.end());
      }
    }
    for (auto part = take(pieces, end, true, cap); !part.empty(); part = take(pieces, end, true, cap)) {
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, all);
  }
}

// Without events the string shows the slots alone: S follows markers 3, 6, 9, 12 and 15, D follows
// 5, 10 and 15. At 15 ms both are due and S comes first.
TEST(WordStream, DividersFollowTheirMillisecondMarker) {
  Config c = rate(0);
  c.statisticsDividerIntervalMs = 3;
  c.measurementDividerIntervalMs = 5;
  WordStream s(c);
  EXPECT_EQ(shape(take(s, ms(15))), "MMMSMMDMSMMMSMDMMSMMMSD");
  const auto made = s.made(ms(15));
  EXPECT_EQ(made.statisticsDividers, 5u);
  EXPECT_EQ(made.measurementDividers, 3u);
  EXPECT_EQ(s.handedOut().total(), made.total());
}

TEST(WordStream, MarkersCanBeSwitchedOff) {
  Config c = rate(2000);
  c.millisecondMarkers = false;
  c.measurementDividerIntervalMs = 2;
  WordStream s(c);
  EXPECT_EQ(shape(take(s, ms(4))), "eeeeDeeeeD");
  EXPECT_EQ(s.made(ms(4)).markers, 0u);
}

// At 1000 a second each millisecond makes one event and one marker: 20 words by 10 ms, 40 by 20
// ms, less the 5 taken.
TEST(WordStream, BacklogIsWhatWasMadeButNotHandedOut) {
  const Config c = rate(1000);
  WordStream s(c);
  EXPECT_EQ(s.backlog(ms(10)), 20u);
  EXPECT_EQ(take(s, ms(10), false, 5).size(), 5u);
  EXPECT_EQ(s.backlog(ms(10)), 15u);
  EXPECT_EQ(s.backlog(ms(20)), 35u);
  s.restart();
  EXPECT_EQ(s.backlog(ms(1)), 2u) << "a new measurement starts from nothing";
}

// Dropped words are gone for good: three events and three markers by 3.5 ms, after which the
// reader starts with the fourth event.
TEST(WordStream, DroppingAdvancesWithoutHandingOut) {
  const Config c = rate(1000);
  WordStream s(c);
  EXPECT_EQ(s.take(nullptr, SIZE_MAX, ms(3.5), false), 6u);
  EXPECT_EQ(shape(take(s, ms(5))), "eMeM");
}

TEST(WordStream, NextWordTime) {
  const Config slow = rate(400);  // one event every 2.5 ms
  WordStream s(slow);
  EXPECT_EQ(s.nextWordNs(), ms(1)) << "the first marker comes before the first event";
  take(s, ms(2));
  EXPECT_EQ(s.nextWordNs(), ms(2.5));
  take(s, ms(2.5));
  // The next event is due at 5 ms, so the marker at 3 ms comes first.
  EXPECT_EQ(s.nextWordNs(), ms(3));

  const Config none = rate(0);
  WordStream n(none);
  EXPECT_EQ(n.nextWordNs(), ms(1));
}

// Capacity, not time, sets the number of events: 4 + 3 fill the first slot, then two markers close
// slots 1 and 2 and two events open slot 3.
TEST(WordStream, MaxRateFillsEveryTakeAndKeepsMarkersInOrder) {
  Config c;
  c.maxRate = true;
  WordStream s(c);
  EXPECT_EQ(shape(take(s, ms(0.5), false, 4)), "eeee");
  EXPECT_EQ(shape(take(s, ms(0.9), false, 3)), "eee");
  EXPECT_EQ(s.nextWordNs(), 0);
  EXPECT_EQ(shape(take(s, ms(2.2), false, 4)), "MMee") << "past milliseconds are closed by their markers";
  EXPECT_EQ(shape(take(s, ms(3), true, 100)), "M") << "an ended measurement makes no more events";
  EXPECT_EQ(s.made(ms(3)).events, 9u);
  EXPECT_EQ(s.backlog(ms(3)), 0u);
}

// The two complete milliseconds leave their markers; if events were made too, the huge capacity
// would keep take counting almost without end.
TEST(WordStream, MaxRateMakesNothingForAClosedPipe) {
  Config c;
  c.maxRate = true;
  WordStream s(c);
  EXPECT_EQ(s.take(nullptr, SIZE_MAX, ms(2.5), false), 2u);
  EXPECT_EQ(s.handedOut().events, 0u);
}

Config layout(std::uint8_t channelOffset, std::uint8_t channelLength, std::uint8_t xOffset, std::uint8_t xLength) {
  Config c;
  c.format = sc_tdc_format{};
  c.format.channel_offset = channelOffset;
  c.format.channel_length = channelLength;
  c.format.dif1_offset = xOffset;
  c.format.dif1_length = xLength;
  return c;
}

TEST(EventGenerator, FillsOnlyTheLayoutsFieldsAndCoversTheirRange) {
  const Config c = layout(0, 4, 8, 8);
  EventGenerator g(c);
  std::set<std::uint64_t> channels, xs;
  for (int i = 0; i < 20'000; ++i) {
    const auto w = g.next();
    ASSERT_EQ(w & ~std::uint64_t{0xFF0F}, 0u);
    channels.insert(w & 0xF);
    xs.insert(w >> 8);
  }
  EXPECT_EQ(channels.size(), 16u);
  EXPECT_EQ(xs.size(), 256u);
}

// Of the 8 channel bits at 60 the 4 that fit are kept; x at 200 is dropped whole, not wrapped to a
// low shift.
TEST(EventGenerator, FieldsPastBit63AreCutOff) {
  const Config c = layout(60, 8, 200, 8);
  EventGenerator g(c);
  std::uint64_t seen = 0;
  for (int i = 0; i < 1000; ++i) seen |= g.next();
  EXPECT_EQ(seen, 0xF000'0000'0000'0000u);
}

TEST(EventGenerator, SameSeedSameWords) {
  Config a;
  Config b;
  Config other;
  other.seed = 2;
  EventGenerator ga(a), gb(b), go(other);
  int same = 0;
  for (int i = 0; i < 100; ++i) {
    const auto w = ga.next();
    EXPECT_EQ(w, gb.next());
    same += w == go.next() ? 1 : 0;
  }
  EXPECT_LT(same, 3);
}

TEST(EventGenerator, NeverMakesASpecialWord) {
  // x pinned to its top value fills bits 3..63 with ones: only the three channel bits vary, and
  // three of their eight values would make the words -6, -5 and -4.
  Config c = layout(0, 3, 3, 61);
  c.distribution = Distribution::Spot;
  c.spotX = 1e30;
  c.spotSigma = 1;
  EventGenerator g(c);
  std::set<std::uint64_t> low;
  for (int i = 0; i < 10'000; ++i) {
    const auto w = g.next();
    ASSERT_FALSE(sctdc::isSpecialWord(w)) << std::hex << w;
    ASSERT_EQ(w >> 3, (std::uint64_t{1} << 61) - 1);
    low.insert(w & 7);
  }
  EXPECT_THAT(low, ::testing::ElementsAre(0u, 1u, 5u, 6u, 7u));
}

TEST(EventGenerator, ALayoutOfOnlySpecialWordsStillMakesEvents) {
  // x pinned to its top value fills bits 2..63 with ones and nothing else is random: every draw
  // is -4.
  Config c = layout(0, 0, 2, 62);
  c.distribution = Distribution::Spot;
  c.spotX = 1e300;
  c.spotSigma = 1e-300;
  EventGenerator g(c);
  // After 64 rejected draws next clears the three lowest bits, which turns the final FC into F8.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(g.next(), 0xFFFF'FFFF'FFFF'FFF8u);
}

TEST(EventGenerator, SpotCentresXAndY) {
  Config c;  // default layout: x and y 14 bits each
  c.distribution = Distribution::Spot;
  c.spotX = 4000;
  c.spotY = 12000;
  c.spotSigma = 50;
  const auto& f = c.format;
  EventGenerator g(c);
  const int n = 20'000;
  double sx = 0, sy = 0, sxx = 0;
  std::set<std::uint64_t> times;
  for (int i = 0; i < n; ++i) {
    const auto w = g.next();
    const auto x = static_cast<double>(w >> f.dif1_offset & 0x3FFF);
    const auto y = static_cast<double>(w >> f.dif2_offset & 0x3FFF);
    sx += x;
    sy += y;
    sxx += (x - 4000) * (x - 4000);
    times.insert(w >> f.sum_offset & 0xFF'FFFF);
  }
  // The mean of 20,000 draws strays by about 50 / 141 = 0.35, so a tolerance of 2 is wide.
  EXPECT_NEAR(sx / n, 4000, 2);
  EXPECT_NEAR(sy / n, 12000, 2);
  EXPECT_NEAR(std::sqrt(sxx / n), 50, 3);
  EXPECT_GT(times.size(), 19'000u) << "the other fields stay uniform";
}

// With the centre at 0 about half the draws fall below 0, and the highest can reach about 346, so
// both ends of the clamp to 0..255 are used.
TEST(EventGenerator, SpotIsClampedToTheField) {
  Config c = layout(0, 0, 0, 8);
  c.distribution = Distribution::Spot;
  c.spotX = 0;
  c.spotSigma = 100;
  EventGenerator g(c);
  for (int i = 0; i < 1000; ++i) ASSERT_LE(g.next(), 255u);
}

}  // namespace
}  // namespace sim
