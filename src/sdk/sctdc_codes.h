#pragma once
// The TDC library's special words and the status codes that code on both sides of its C
// interface (sctdc_api.h) spells out: the service that reads the pipe, the simulated library
// that fills it, their tests and the benchmarks. One spelling, so that the simulator cannot
// drift from what the service expects of the vendor's library. The names and texts of every
// documented code are in error_codes.cpp.

#include <cstdint>

namespace sctdc {

// Words in the pipe that are not events; as signed values -6, -5 and -4.
inline constexpr std::uint64_t kMillisecondMarker = 0xFFFF'FFFF'FFFF'FFFAu;   // one more millisecond
inline constexpr std::uint64_t kStatisticsDivider = 0xFFFF'FFFF'FFFF'FFFBu;   // logged only
inline constexpr std::uint64_t kMeasurementDivider = 0xFFFF'FFFF'FFFF'FFFCu;  // logged only

constexpr bool isSpecialWord(std::uint64_t word) { return word - kMillisecondMarker <= 2; }

// Status codes: every call returns zero or more on success, one of these (or another negative
// code) on failure.
inline constexpr int kErrDefault = -1;    // SC_TDC_ERR_DEFAULT
inline constexpr int kErrBadConfig = -9;  // SC_TDC_ERR_BADCONFI: no ini file, or a bad one
inline constexpr int kErrNotInit = -10;   // SC_TDC_ERR_NOTINIT: no such device descriptor
inline constexpr int kErrNotReady = -11;  // SC_TDC_ERR_NOTRDY: not in a state for the call
inline constexpr int kErrTimeout = -17;   // SC_TDC_ERR_TIMEOUT: a read found nothing in time
inline constexpr int kErrBufSize = -47;   // SC_TDC_ERR_BUFSIZE: a read into no room

}  // namespace sctdc
