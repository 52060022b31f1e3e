#include "sdk/sctdc_codes.h"

#include <gtest/gtest.h>

#include "sdk/error_codes.h"

namespace sctdc {
namespace {

// The codes both sides spell out are the library's own: each names the entry of its table.
TEST(SharedCodes, EachIsTheLibrarysCodeOfItsName) {
  struct Case {
    int code;
    const char* name;
  };
  const Case cases[] = {
      {kErrDefault, "SC_TDC_ERR_DEFAULT"}, {kErrBadConfig, "SC_TDC_ERR_BADCONFI"}, {kErrNotInit, "SC_TDC_ERR_NOTINIT"},
      {kErrNotReady, "SC_TDC_ERR_NOTRDY"}, {kErrTimeout, "SC_TDC_ERR_TIMEOUT"},    {kErrBufSize, "SC_TDC_ERR_BUFSIZE"},
  };
  for (const auto& c : cases) {
    const auto record = sdk::returnCodes().find(c.code);
    ASSERT_NE(record, sdk::returnCodes().end()) << c.name;
    EXPECT_EQ(record->second->Name, c.name);
  }
}

// Exactly the three words -6, -5 and -4 are special; their neighbours and the ends of the range
// are events.
TEST(SharedCodes, SpecialWordsAreTheMarkerAndTheTwoDividers) {
  struct Case {
    std::uint64_t word;
    bool special;
  };
  const Case cases[] = {
      {static_cast<std::uint64_t>(-7), false},
      {static_cast<std::uint64_t>(-6), true},
      {static_cast<std::uint64_t>(-5), true},
      {static_cast<std::uint64_t>(-4), true},
      {static_cast<std::uint64_t>(-3), false},
      {0, false},
      {~std::uint64_t{0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSpecialWord(c.word), c.special) << std::hex << c.word;
  EXPECT_EQ(static_cast<std::int64_t>(kMillisecondMarker), -6);
  EXPECT_EQ(static_cast<std::int64_t>(kStatisticsDivider), -5);
  EXPECT_EQ(static_cast<std::int64_t>(kMeasurementDivider), -4);
}

}  // namespace
}  // namespace sctdc
