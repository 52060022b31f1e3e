#include "sdk/error_codes.h"

#include <gtest/gtest.h>

#include <set>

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

TEST(ReturnCodes, EveryRecordKeepsTheLibrarysNameAndDescriptionAsTheyStand) {
  struct Case {
    std::int64_t value;
    const char* name;
    const char* description;
  };
  // The library's own table, in its order; misspellings and shared descriptions included.
  const Case cases[] = {
      {-1, "SC_TDC_ERR_DEFAULT", "General or unknown error."},
      {-4, "SC_TDC_ERR_NOMEM", "System has not enough memory to perform operation."},
      {-9, "SC_TDC_ERR_BADCONFI", "Inifile cannot be found or has incorrect syntax."},
      {-10, "SC_TDC_ERR_NOTINIT", "Device is not initialized or bad device descriptor."},
      {-11, "SC_TDC_ERR_NOTRDY", "Device is not ready to operate."},
      {-12, "SC_TDC_ERR_DEVCLS_LD",
       "Could not load device class library. Insure that it is present, has correct architecture string and "
       "dependencies."},
      {-13, "SC_TDC_ERR_DEVCLS_VER",
       "Device class library has unsupported version. Update or use appropriate version."},
      {-14, "SC_TDC_ERR_DEVCLS_INIT",
       "Could not initialize device class library. Insure that firmware file is present."},
      {-15, "SC_TDC_ERR_FPGA_INIT", "Could not initialize fpga. Insure that firmware file is present and correct."},
      {-16, "SC_TDC_ERR_ALRDYINIT", "Subsystem is already initialized. To reinitialize deinitialize first."},
      {-17, "SC_TDC_ERR_TIMEOUT", "Timeout during data read."},
      {-18, "SC_TDC_ERR_NOSIMFILE", "No simulation data file found. Insure that it is present and correct."},
      {-19, "SC_TDC_ERR_SPURIOUS_WAKEUP", "Spurious wakeup."},
      {-20, "SC_TDC_ERR_SYNC", "Synchronisation error."},
      {-21, "SC_TDC_ERR_GPX_RST", "Could not reset GPX. Communication with GPX broken."},
      {-22, "SC_TDC_ERR_GPX_PLL_NLOCK", "Could not lock PLL."},
      {-41, "SC_TDC_ERR_BIN_SET", "SC_TDC_ERR_BIN_SET"},
      {-42, "SC_TDC_ERR_ROI_SET", "Roi set failed"},
      {-45, "SC_TDC_ERR_ROI_BAD", "Roi correct check failed"},
      {-46, "SC_TDC_ERR_ROI_TOOBIG", "Roi correct check failed"},
      {-47, "SC_TDC_ERR_BUFSIZE", "SC_TDC_ERR_BUFSIZE"},
      {-49, "SC_TDC_ERR_GPX_FMT_SET", "Could not set GPX format"},
      {-50, "SC_TDC_ERR_FMT_NDEF", "SC_TDC_ERR_FMT_NDEF"},
      {-60, "SC_TDC_ERR_FIFO_ADDR_SET", "Unable to set fifo reading address"},
      {-61, "SC_TDC_ERR_MODE_SET", "Unable to set mode"},
      {-62, "SC_TDC_ERR_START_FAIL", "Could not start gpx reading"},
      {-63, "SC_TDC_ERR_TIMER_SET", "Unable to set timer"},
      {-64, "SC_TDC_ERR_TIMER_EX_SET", "Unable to set time range extender"},
      {-65, "SC_TDC_ERR_STRT_FREQ_DIV_SET", "Unable to set start frequency divider"},
      {-66, "SC_TDC_ERR_STRT_FREQ_PERIOD_SET", "Unable to set start frequency period"},
      {-67, "SC_TDC_ERR_STRT_FREQ_PERIOD_GET", "SC_TDC_ERR_STRT_FREQ_PERIOD_GET"},
      {-68, "SC_TDC_ERR_STRT_FREQ_PERIOD_VALUE", "SC_TDC_ERR_STRT_FREQ_PERIOD_VALUE"},
      {-69, "SC_TDC_ERR_MODULO_VALUE_SET", "SC_TDC_ERR_MODULO_VALUE_SET"},
      {-70, "SC_TDC_ERR_TWI_NO_MODULE", "TWI module is not available"},
      {-71, "SC_TDC_ERR_TWI_FAIL", "Unable to operate TWI module"},
      {-72, "SC_TDC_ERR_TWI_NACK", "No acknowledge received from TWI slave"},
      {-73, "SC_TDC_ERR_POT_NO", "Digital potentiometer is not available"},
      {-74, "SC_TDC_ERR_POT_SET", "Cannot set digital potentiometer"},
      {-80, "SC_TDC_ERR_FLIM_PARM_SET", "Cannot set FLIM scanner parameters"},
      {-81, "SC_TDC_ERR_OPEN_LINE_CORR_FILE", "Cannot open line_cor.txt file"},
      {-82, "SC_TDC_ERR_WRONG_LINE_CORR_FILE", "Wrong line_cor.txt file"},
      {-90, "SC_TDC_ERR_CONNLOST", "No connection to the device"},
      {-95, "SC_TDC_ERR_CMOS_REG", "Unable to set/get CMOS register"},
      {-96, "SC_TDC_ERR_NO_LIBRARY", "Could not load library"},
      {-97, "SC_TDC_ERR_NO_LIBRARY_SYM", "Could not find library symbol"},
      {-98, "SC_TDC_ERR_NO_DEVICE", "No device found"},
      {-110, "SC_TDC_ERR_NO_INTENS_CAL", "No intensity calibration available"},
      {-1000, "SC_TDC_ERR_SYSTEM", "No enough resource available"},
      {-9000, "SC_TDC_ERR_NOT_IMPL", "Feature not imelemented"},
      {-9001, "SC_TDC_ERR_NO_HARDWARE_SUPPORT", "Feature not supported by hardware"},
  };
  static_assert(std::size(cases) == 50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto st = checkError(c.value);
    ASSERT_FALSE(st);
    const auto* record = st.error().find<SDKErrorCode>();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record, returnCodes().at(c.value).get()) << "the shared record itself";
    EXPECT_EQ(record->Name, c.name);
    EXPECT_EQ(record->Value, c.value);
    EXPECT_EQ(record->Description, c.description);
    EXPECT_EQ(st.error().text(), std::string(c.name) + " (" + std::to_string(c.value) + ") - " + c.description);
  }
}

TEST(CheckError, ZeroAndPositiveStatusesAreNoError) {
  for (std::int64_t status : {std::int64_t{0}, std::int64_t{3}, std::int64_t{1000}, INT64_MAX}) {
    EXPECT_TRUE(checkError(status)) << status;
  }
}

TEST(CheckError, UnknownCodesGiveAPlainErrorWithoutRecord) {
  for (std::int64_t status : {std::int64_t{-2}, std::int64_t{-5}, std::int64_t{-43}, std::int64_t{-9002}, INT64_MIN}) {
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
