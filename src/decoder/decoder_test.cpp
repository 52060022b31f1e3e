/*
 * Checks how a 64-bit word is cut into event fields, first through getSlice alone and then through
 * FieldDecoder::Decode. getSlice takes a half-open pair of start and end while a Range holds a
 * start and a length, so the test that compares the two has to form the end itself. Several tests
 * put one range into the channel slot with channelOnly and read that field back; others build an
 * sdk::DataFormat or overlapping ranges. Throughout, a range of length zero has to give an absent
 * field, which is not the same as a present field of value 0.
 */
#include "decoder/decoder.h"

#include <gtest/gtest.h>

namespace decoder {
namespace {

using types::EventField;

// With every bit set, a result shows which of its positions came from inside the word and which
// were filled with zeros.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// A decoder with one range for the channel and all else empty.
FieldDecoder channelOnly(Range r) { return FieldDecoder(r, {}, {}, {}, {}, {}, {}, {}); }

TEST(GetSlice, Fields) {
  struct Case {
    std::uint64_t word;
    std::int64_t start, end;
    std::uint64_t want;
  };
  // For {0xABCD, 4, 12} the low digit D is dropped and the next eight bits are kept, giving 0xBC.
  // A negative start moves the word up: 0xFF from -4 has four zero bits first, then bits 0 to 3 of
  // the word, hence 0xF0. From -64 the 64 result bits are positions -64 to -1, so nothing of the
  // word is left, although the end is 64.
  const Case cases[] = {
      {0xABCD, 4, 12, 0xBC},
      {0xABCD, 0, 0, 0},
      {0xABCD, 5, 3, 0},  // end before start
      {kAllOnes, 0, 53, 9007199254740991u},
      {kAllOnes, 0, 54, 18014398509481983u},
      {kAllOnes, 0, 63, 9223372036854775807u},
      {kAllOnes, 0, 64, 18446744073709551615u},
      {0x8000'0000'0000'0001u, 0, 64, 0x8000'0000'0000'0001u},
      {0x8000'0000'0000'0001u, 63, 64, 1},
      {0xF123'4567'89AB'CDEFu, 60, 68, 0xF},  // runs past bit 63
      {0xF123'4567'89AB'CDEFu, 4, 200, 0x0F12'3456'789A'BCDEu},
      {kAllOnes, 64, 68, 0},
      {kAllOnes, 200, 208, 0},
      {kAllOnes, 255, 510, 0},
      {kAllOnes, INT64_MAX, INT64_MAX, 0},
      {kAllOnes, 1, INT64_MAX, kAllOnes >> 1},
      // Below bit 0 counts as zero bits as well.
      {0xFF, -4, 4, 0xF0},
      {kAllOnes, -63, 1, std::uint64_t{1} << 63},
      {kAllOnes, -64, 64, 0},
      {kAllOnes, INT64_MIN, INT64_MAX, 0},
      {kAllOnes, INT64_MIN, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getSlice(c.word, c.start, c.end), c.want)
        << std::hex << c.word << std::dec << " [" << c.start << ", " << c.end << ")";
  }
}

TEST(Decoder, WithoutRangesEveryFieldIsAbsent) {
  const FieldDecoder d;
  for (std::uint64_t word : {std::uint64_t{0}, std::uint64_t{0xABCD}, kAllOnes}) {
    const auto e = d.Decode(word);
    // Whatever the word, the event has to equal a default one, so no bit of it may show in a field
    // without a range.
    EXPECT_EQ(e, types::Event{});
    EXPECT_EQ(e.MillisecondCounter, 0);
  }
}

TEST(Decoder, OneBitRangeIsPresentForOddAndEvenWords) {
  const auto d = channelOnly({0, 1});
  for (std::uint64_t word :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{0xFFFF}, kAllOnes - 1}) {
    // Bit 0 alone decides: 2 gives 0 and 0xFFFF gives 1. An empty optional never equals a number,
    // so the 0 for an even word has to be a present 0.
    EXPECT_EQ(d.Decode(word).get(EventField::Channel), word & 1) << word;
  }
}

TEST(Decoder, AgreesWithGetSliceOnEveryEdge) {
  const Range ranges[] = {
      {4, 8},        {0, 1},     {0, 53}, {0, 54}, {0, 63}, {0, 64},  {60, 8}, {64, 4},
      {200, 8},      {255, 255}, {63, 1}, {1, 63}, {-4, 8}, {-64, 8}, {5, -3}, {INT64_MAX, INT64_MAX},
      {INT64_MIN, 3}};
  const std::uint64_t words[] = {0, 1, 0xABCD, 0xF123'4567'89AB'CDEFu, kAllOnes, 0x8000'0000'0000'0000u};
  for (const auto& r : ranges) {
    const auto d = channelOnly(r);
    for (auto w : words) {
      std::int64_t end = 0;
      // A sum that overflows is cut at the limit it ran past. Both operands then have the same
      // sign, so the sign of the length picks the limit: INT64_MAX + INT64_MAX becomes INT64_MAX.
      // {5, -3} does not overflow; its end is 2, before its start.
      if (__builtin_add_overflow(r.Start, r.Length, &end)) end = r.Length > 0 ? INT64_MAX : INT64_MIN;
      const auto e = d.Decode(w);
      // Has to precede the dereference below, which is undefined for an empty optional. {200, 8}
      // and {5, -3} take no bit from the word and are still present.
      ASSERT_TRUE(e.get(EventField::Channel).has_value()) << "a range of non-zero length is always present";
      EXPECT_EQ(*e.get(EventField::Channel), getSlice(w, r.Start, end))
          << std::hex << w << std::dec << " {" << r.Start << ", " << r.Length << "}";
    }
  }
}

TEST(Decoder, DocumentedWords) {
  struct Case {
    Range range;
    std::uint64_t word;
    std::uint64_t want;
  };
  // Bits 4 to 11 of 0xABCD are 0xBC, which is 188. {60, 8} finds only four bits left in the word,
  // so all ones give 15.
  const Case cases[] = {
      {{4, 8}, 0xABCD, 188},   {{0, 64}, 0x1234'5678'9ABC'DEF0u, 0x1234'5678'9ABC'DEF0u},
      {{60, 8}, kAllOnes, 15}, {{64, 4}, kAllOnes, 0},
      {{200, 8}, kAllOnes, 0},
  };
  for (const auto& c : cases) {
    const auto e = channelOnly(c.range).Decode(c.word);
    EXPECT_EQ(e.get(EventField::Channel), c.want);
    EXPECT_EQ(e.present, 1u) << "only the channel";
  }
}

TEST(Decoder, NewPairsTheFormatsFieldsWithTheEventsFields) {
  // Each field one byte wide at its own place, so every event field shows where it came from.
  const sdk::DataFormat f{.Length = 99,
                          .ChannelOffset = 0,
                          .ChannelLength = 8,
                          .TimeDataOffset = 8,
                          .TimeDataLength = 8,
                          .TimeTagOffset = 16,
                          .TimeTagLength = 8,
                          .StartCounterOffset = 24,
                          .StartCounterLength = 8,
                          .Dif1Offset = 32,
                          .Dif1Length = 8,
                          .Dif2Offset = 40,
                          .Dif2Length = 8,
                          .SumOffset = 48,
                          .SumLength = 8,
                          .SignCounterOffset = 56,
                          .SignCounterLength = 8};
  // The format's Length of 99 differs from the 64 bits its fields cover, and the values expected
  // below do not depend on it.
  const auto d = New(f);
  EXPECT_EQ(d.XCoordinateRange(), (Range{32, 8}));
  EXPECT_EQ(d.TimeCoordinateRange(), (Range{48, 8}));
  // The byte at bit 8 * k is 0x11 * (k + 1), so each value names its offset: Dif1 at 32 has to
  // arrive as 0x55 in XCoordinate, and Sum at 48 as 0x77 in TimeCoordinate.
  const auto e = d.Decode(0x8877'6655'4433'2211u);
  EXPECT_EQ(e.get(EventField::Channel), 0x11u);
  EXPECT_EQ(e.get(EventField::TimeData), 0x22u);
  EXPECT_EQ(e.get(EventField::TimeTag), 0x33u);
  EXPECT_EQ(e.get(EventField::StartCounter), 0x44u);
  EXPECT_EQ(e.get(EventField::XCoordinate), 0x55u);
  EXPECT_EQ(e.get(EventField::YCoordinate), 0x66u);
  EXPECT_EQ(e.get(EventField::TimeCoordinate), 0x77u);
  EXPECT_EQ(e.get(EventField::SignCounter), 0x88u);
  EXPECT_EQ(e.MillisecondCounter, 0);
}

TEST(Decoder, AbsentFieldsStayAbsentAndZeroValuesArePresent) {
  sdk::DataFormat f{};
  f.ChannelOffset = 60;
  f.ChannelLength = 4;
  f.Dif1Offset = 0;
  f.Dif1Length = 14;
  f.Dif2Offset = 14;
  f.Dif2Length = 14;
  f.SumOffset = 28;
  f.SumLength = 24;
  // A zero word makes every present field 0, so only the length of a range can tell present from
  // absent, and String has to print the two differently.
  const auto e = New(f).Decode(0);
  EXPECT_EQ(e.get(EventField::Channel), 0u);
  EXPECT_EQ(e.get(EventField::XCoordinate), 0u);
  EXPECT_EQ(e.get(EventField::TimeCoordinate), 0u);
  EXPECT_EQ(e.get(EventField::TimeData), std::nullopt);
  EXPECT_EQ(e.get(EventField::TimeTag), std::nullopt);
  EXPECT_EQ(e.get(EventField::StartCounter), std::nullopt);
  EXPECT_EQ(e.get(EventField::SignCounter), std::nullopt);
  EXPECT_EQ(e.String(),
            "{Channel:0 TimeData:<nil> TimeTag:<nil> StartCounter:<nil> XCoordinate:0 YCoordinate:0 "
            "TimeCoordinate:0 SignCounter:<nil>}");
}

TEST(Decoder, OverlappingRangesEachGetTheirBits) {
  // The three ranges share bits 4 to 7. Each is cut from the whole word, so reading one takes
  // nothing away from another.
  const FieldDecoder d({0, 8}, {4, 8}, {}, {}, {0, 16}, {}, {}, {});
  const auto e = d.Decode(0xABCD);
  EXPECT_EQ(e.get(EventField::Channel), 0xCDu);
  EXPECT_EQ(e.get(EventField::TimeData), 0xBCu);
  EXPECT_EQ(e.get(EventField::XCoordinate), 0xABCDu);
}

TEST(Decoder, UsableThroughTheInterfaceAndAsAPlainValue) {
  const FieldDecoder original = channelOnly({4, 8});
  const FieldDecoder copy = original;
  // The call goes through the base class to a copy, so the copy must have brought its ranges along
  // to give 0xBC, that is 188.
  const Decoder& viaInterface = copy;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(viaInterface.Decode(0xABCD).get(EventField::Channel), 188u);
}

}  // namespace
}  // namespace decoder
