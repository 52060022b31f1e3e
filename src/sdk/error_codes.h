#pragma once
// The TDC library's error codes. Every call of the library reports a signed status: zero or more
// is success, a negative value an error code. checkError turns a status into the service's error
// value; a known code travels as its one shared SDKErrorCode record, findable along the chain.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "sdk/sctdc_codes.h"

namespace sdk {

// One entry of the library's table of error codes.
struct SDKErrorCode final : base::ErrorDetail {
  SDKErrorCode(std::string name, std::int64_t value, std::string description)
      : Name(std::move(name)), Value(value), Description(std::move(description)) {}

  std::string Name;
  std::int64_t Value;
  std::string Description;

  // "SC_TDC_ERR_TIMEOUT (-17) - Timeout during data read."
  std::string Error() const;
};

using ReturnCodes = std::map<std::int64_t, std::shared_ptr<const SDKErrorCode>>;

// Every known code, keyed by its value; built once and never changed, so readable from any
// thread without a lock.
const ReturnCodes& returnCodes();

using sctdc::kErrBadConfig;
using sctdc::kErrTimeout;

// No error for a status of zero or more; the code's shared record for a known code; a plain
// "UNKNOWN ERROR (-2)" error, carrying no record, for any other negative status.
base::Status checkError(std::int64_t status);

// Whether the first SDKErrorCode along the error's chain has the given value. An error without
// any record (an unknown code, a guard that fired before any library call) never matches.
bool hasErrorCode(const base::Error& error, std::int64_t value);

}  // namespace sdk
