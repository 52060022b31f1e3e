/*
 * Turns the library's signed statuses into error values. A constant table of literals is built
 * once into a map of shared, immutable records; checkError looks a status up there and attaches
 * the record to the error it returns, and hasErrorCode later finds that record again, even under
 * wrapping errors. Callers can therefore test for a code by number instead of comparing texts.
 */
#include "sdk/error_codes.h"

#include <fmt/format.h>

namespace sdk {
namespace {

// One row of the constant table below. Plain pointers to literals let the whole table be
// constexpr, so it is ready before any static initialiser runs, including one that calls
// returnCodes early.
struct Entry {
  std::int64_t value;
  const char* name;
  const char* description;
};

// As the library documents them, misspellings and repeated descriptions included: the texts
// reach users and logs unchanged.
constexpr Entry kEntries[] = {
    {-1, "SC_TDC_ERR_DEFAULT", "General or unknown error."},
    {-4, "SC_TDC_ERR_NOMEM", "System has not enough memory to perform operation."},
    {-9, "SC_TDC_ERR_BADCONFI", "Inifile cannot be found or has incorrect syntax."},
    {-10, "SC_TDC_ERR_NOTINIT", "Device is not initialized or bad device descriptor."},
    {-11, "SC_TDC_ERR_NOTRDY", "Device is not ready to operate."},
    {-12, "SC_TDC_ERR_DEVCLS_LD",
     "Could not load device class library. Insure that it is present, has correct architecture "
     "string and dependencies."},
    {-13, "SC_TDC_ERR_DEVCLS_VER", "Device class library has unsupported version. Update or use appropriate version."},
    {-14, "SC_TDC_ERR_DEVCLS_INIT", "Could not initialize device class library. Insure that firmware file is present."},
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

// Copies the rows into the map that lookups use. emplace keeps the first row for a value, so a
// second row with the same number would be dropped without a sign; the row order otherwise doesn't
// matter, as the map sorts by value.
ReturnCodes buildReturnCodes() {
  ReturnCodes codes;
  for (const auto& e : kEntries) {
    // The record takes the name first and the value second, unlike the row. It is const because
    // every error made from this code points to the same object.
    codes.emplace(e.value, std::make_shared<const SDKErrorCode>(e.name, e.value, e.description));
  }
  return codes;
}

// Built before main runs, so no call of the library ever finds the table half made; the
// function-local static also serves callers from other static initialisers.
[[maybe_unused]] const ReturnCodes& builtAtStart = returnCodes();

}  // namespace

// Also supplies the text of the errors made by checkError, so a change of this form changes what
// users and logs show.
std::string SDKErrorCode::Error() const { return fmt::format("{} ({}) - {}", Name, Value, Description); }

// The map is made during the first call, and the language makes concurrent first calls wait until
// it is complete. Later calls return the same object, so references and iterators into it stay
// valid while the program runs.
const ReturnCodes& returnCodes() {
  static const ReturnCodes codes = buildReturnCodes();
  return codes;
}

// Sorts a status into three outcomes: 3 is success, -17 is in the table and gives an error with
// its record, -2 is negative but not in the table and gives text alone. Positive values are lost
// here, so a caller that needs one must keep the status itself.
base::Status checkError(std::int64_t status) {
  if (status >= 0) return {};
  const auto& codes = returnCodes();
  if (auto it = codes.find(status); it != codes.end()) {
    // Passes both the finished text and the shared pointer: the text is for reading, the pointer
    // is what hasErrorCode looks for. The error shares ownership of the record instead of copying
    // it.
    return std::unexpected(base::Error(it->second->Error(), it->second));
  }
  return base::fail(fmt::format("UNKNOWN ERROR ({})", status));
}

// Compares numbers, not texts, so context added by wrapping does not disturb the match. A status
// of -2 yields an error without a record, for which this is false even when asked about -2.
bool hasErrorCode(const base::Error& error, std::int64_t value) {
  const auto* code = error.find<SDKErrorCode>();
  // The null test must come first, since an error without a record leaves nothing to read a value
  // from.
  return code != nullptr && code->Value == value;
}

}  // namespace sdk
