// The table of the library's codes is tested by what holds for every entry of it; exact texts
// only where a user meets them (the docs and the service's errors quote them) or where the
// library's own wording must survive as it stands.

#include "sdk/error_codes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sdk {
namespace {

constexpr std::string_view kPrefix = "SC_TDC_ERR_";

std::string unknownText(std::int64_t status) { return "UNKNOWN ERROR (" + std::to_string(status) + ")"; }

// Every code is negative, keyed by its own value, and named once in the library's manner.
TEST(ReturnCodes, EveryCodeIsNegativeKeyedByItsValueAndNamedOnce) {
  const auto& codes = returnCodes();
  EXPECT_EQ(codes.size(), 50u) << "the library documents fifty codes";
  std::set<std::string> names;
  for (const auto& [value, record] : codes) {
    SCOPED_TRACE(value);
    ASSERT_NE(record, nullptr);
    EXPECT_LT(value, 0);
    EXPECT_EQ(record->Value, value);
    EXPECT_TRUE(record->Name.starts_with(kPrefix)) << record->Name;
    EXPECT_GT(record->Name.size(), kPrefix.size()) << record->Name;
    EXPECT_EQ(record->Name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos)
        << record->Name;
    EXPECT_TRUE(names.insert(record->Name).second) << record->Name << " names two codes";
    // Descriptions end a log line: one line, nothing around it.
    ASSERT_FALSE(record->Description.empty()) << record->Name;
    EXPECT_EQ(record->Description.find('\n'), std::string::npos) << record->Name;
    EXPECT_NE(record->Description.front(), ' ') << record->Name;
    EXPECT_NE(record->Description.back(), ' ') << record->Name;
  }
  EXPECT_EQ(codes.begin()->first, -9001) << "SC_TDC_ERR_NO_HARDWARE_SUPPORT is the lowest";
  EXPECT_EQ(codes.rbegin()->first, -1) << "SC_TDC_ERR_DEFAULT is the highest";
  EXPECT_EQ(&returnCodes(), &codes) << "one table for every caller";
}

// For every code in the table, checkError gives the table's record itself, whose text has the
// form "<NAME> (<value>) - <description>", and hasErrorCode knows it by its value and no other.
TEST(CheckError, EveryKnownCodeGivesItsSharedRecordAndText) {
  const auto& codes = returnCodes();
  for (const auto& [value, record] : codes) {
    SCOPED_TRACE(record->Name);
    const auto st = checkError(value);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().detail(), record) << "the shared record itself";
    EXPECT_EQ(st.error().find<SDKErrorCode>(), record.get());
    EXPECT_EQ(st.error().text(), record->Name + " (" + std::to_string(value) + ") - " + record->Description);
    EXPECT_EQ(record->Error(), st.error().text());
    int matches = 0;
    for (const auto& other : codes) matches += hasErrorCode(st.error(), other.first) ? 1 : 0;
    EXPECT_TRUE(hasErrorCode(st.error(), value));
    EXPECT_EQ(matches, 1) << "matches a code other than its own";
  }
}

TEST(CheckError, SameCodeGivesTheSameRecord) {
  for (const auto& [value, record] : returnCodes()) {
    SCOPED_TRACE(record->Name);
    const auto a = checkError(value);
    const auto b = checkError(value);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().find<SDKErrorCode>(), b.error().find<SDKErrorCode>());
  }
}

// The texts that users meet in the docs, in the service's start-up errors and in its state
// (each is quoted elsewhere, in docs/troubleshooting.md and the tests of the sdk wrapper, the
// streamer and the service), and the library's wording where it is odd but kept: misspellings,
// a description that repeats the name, one borrowed from the neighbouring code.
TEST(CheckError, TextsThatUsersMeetAndTheLibrarysOddWording) {
  struct Case {
    std::int64_t status;
    const char* text;
  };
  const Case cases[] = {
      {-9, "SC_TDC_ERR_BADCONFI (-9) - Inifile cannot be found or has incorrect syntax."},
      {-11, "SC_TDC_ERR_NOTRDY (-11) - Device is not ready to operate."},
      {-17, "SC_TDC_ERR_TIMEOUT (-17) - Timeout during data read."},
      {-90, "SC_TDC_ERR_CONNLOST (-90) - No connection to the device"},
      {-2, "UNKNOWN ERROR (-2)"},
      {-9000, "SC_TDC_ERR_NOT_IMPL (-9000) - Feature not imelemented"},
      {-1000, "SC_TDC_ERR_SYSTEM (-1000) - No enough resource available"},
      {-41, "SC_TDC_ERR_BIN_SET (-41) - SC_TDC_ERR_BIN_SET"},
      {-46, "SC_TDC_ERR_ROI_TOOBIG (-46) - Roi correct check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto st = checkError(c.status);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.text);
  }
}

TEST(CheckError, ZeroAndPositiveStatusesAreNoError) {
  for (const std::int64_t status : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}, std::int64_t{1000},
                                    std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_TRUE(checkError(status)) << status;
  }
}

// Any negative status outside the table, between its codes, below them or at the end of the
// range, is a plain error that carries no record and matches no code.
TEST(CheckError, UnknownCodesGiveAPlainErrorWithoutRecord) {
  const auto& codes = returnCodes();
  std::vector<std::int64_t> unknown{std::numeric_limits<std::int64_t>::min(), -9002};
  for (std::int64_t status = -9001; status < 0; ++status) {
    if (!codes.contains(status)) unknown.push_back(status);
  }
  ASSERT_EQ(unknown.size(), 2 + 9001 - codes.size());
  std::vector<std::int64_t> wrong;  // collected, so that a fault does not print thousands of lines
  for (const std::int64_t status : unknown) {
    const auto st = checkError(status);
    const bool plain = !st && st.error().text() == unknownText(status) && st.error().detail() == nullptr &&
                       st.error().find<SDKErrorCode>() == nullptr && !hasErrorCode(st.error(), status) &&
                       !hasErrorCode(st.error(), kErrTimeout);
    if (!plain) wrong.push_back(status);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " unknown codes behave otherwise, the first " << wrong.front();
}

TEST(HasErrorCode, FindsTheCodeThroughWrappers) {
  auto timeout = checkError(kErrTimeout);
  ASSERT_FALSE(timeout);
  // The inner phrase is the one that Read adds, the outer one stands for its caller's. Each wrap
  // puts its phrase and a colon in front, and the record stays reachable below both.
  const auto wrapped =
      base::Error::wrap("cannot read from device", base::Error::wrap("could not read from pipe", timeout.error()));
  EXPECT_EQ(wrapped.text(),
            "cannot read from device: could not read from pipe: SC_TDC_ERR_TIMEOUT (-17) - Timeout during data read.");
  EXPECT_TRUE(hasErrorCode(wrapped, kErrTimeout));
  // Finding some record is not enough: the one in this chain has the value -17, so a question for
  // -9 must be answered with no.
  EXPECT_FALSE(hasErrorCode(wrapped, kErrBadConfig));
  EXPECT_FALSE(hasErrorCode(base::Error("device not initialized"), kErrTimeout));
}

}  // namespace
}  // namespace sdk
