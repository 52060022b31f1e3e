#include "sdk/error_codes.h"

#include <set>

#include <gtest/gtest.h>

namespace sdk {
namespace {

TEST(ReturnCodes, HoldsExactlyTheLibrarysFiftyCodesKeyedByValue) {
  const auto& codes = returnCodes();
  EXPECT_EQ(codes.size(), 50u);
  std::set<std::string> names;
  for (const auto& [value, record] : codes) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Value, value);
    EXPECT_LT(value, 0);
    names.insert(record->Name);
  }
  EXPECT_EQ(names.size(), 50u) << "every name appears once";
  EXPECT_EQ(codes.begin()->first, -9001);
  EXPECT_EQ(codes.rbegin()->first, -1);
}

TEST(ReturnCodes, KeepsTheLibrarysTextsAsTheyStand) {
  struct Case {
    std::int64_t value;
    const char* text;
  };
  const Case cases[] = {
      {-1, "SC_TDC_ERR_DEFAULT (-1) - General or unknown error."},
      {-9, "SC_TDC_ERR_BADCONFI (-9) - Inifile cannot be found or has incorrect syntax."},
      {-17, "SC_TDC_ERR_TIMEOUT (-17) - Timeout during data read."},
      {-41, "SC_TDC_ERR_BIN_SET (-41) - SC_TDC_ERR_BIN_SET"},
      {-45, "SC_TDC_ERR_ROI_BAD (-45) - Roi correct check failed"},
      {-46, "SC_TDC_ERR_ROI_TOOBIG (-46) - Roi correct check failed"},
      {-68, "SC_TDC_ERR_STRT_FREQ_PERIOD_VALUE (-68) - SC_TDC_ERR_STRT_FREQ_PERIOD_VALUE"},
      {-1000, "SC_TDC_ERR_SYSTEM (-1000) - No enough resource available"},
      {-9000, "SC_TDC_ERR_NOT_IMPL (-9000) - Feature not imelemented"},
      {-9001, "SC_TDC_ERR_NO_HARDWARE_SUPPORT (-9001) - Feature not supported by hardware"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto st = checkError(c.value);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(st.error().detail(), returnCodes().at(c.value)) << "the shared record itself";
  }
  EXPECT_EQ(returnCodes().at(-9)->Name.size(), 19u);
}

TEST(CheckError, ZeroAndPositiveStatusesAreNoError) {
  for (std::int64_t status : {std::int64_t{0}, std::int64_t{3}, std::int64_t{1000}, INT64_MAX}) {
    EXPECT_TRUE(checkError(status)) << status;
  }
}

TEST(CheckError, UnknownCodesGiveAPlainErrorWithoutRecord) {
  for (std::int64_t status : {std::int64_t{-2}, std::int64_t{-5}, std::int64_t{-43}, std::int64_t{-9002},
                              INT64_MIN}) {
    SCOPED_TRACE(status);
    auto st = checkError(status);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "UNKNOWN ERROR (" + std::to_string(status) + ")");
    EXPECT_EQ(st.error().find<SDKErrorCode>(), nullptr);
    EXPECT_FALSE(hasErrorCode(st.error(), kErrTimeout));
    EXPECT_FALSE(hasErrorCode(st.error(), status));
  }
}

TEST(CheckError, SameCodeGivesTheSameRecord) {
  auto a = checkError(-17);
  auto b = checkError(-17);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().find<SDKErrorCode>(), b.error().find<SDKErrorCode>());
}

TEST(HasErrorCode, FindsTheCodeThroughWrappers) {
  auto timeout = checkError(kErrTimeout);
  ASSERT_FALSE(timeout);
  const auto wrapped =
      base::Error::wrap("cannot read from device", base::Error::wrap("could not read from pipe", timeout.error()));
  EXPECT_EQ(wrapped.text(),
            "cannot read from device: could not read from pipe: SC_TDC_ERR_TIMEOUT (-17) - Timeout during data read.");
  EXPECT_TRUE(hasErrorCode(wrapped, kErrTimeout));
  EXPECT_FALSE(hasErrorCode(wrapped, kErrBadConfig));
  EXPECT_FALSE(hasErrorCode(base::Error("device not initialized"), kErrTimeout));
}

}  // namespace
}  // namespace sdk
