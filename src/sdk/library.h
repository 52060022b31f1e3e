#pragma once
// The TDC library as a table of its calls. Production uses the table of the linked library;
// tests hand the wrapper a table of fakes, so every status and byte pattern can be produced.

#include <cstdint>

#include "sdk/sctdc_api.h"

namespace sdk {

struct Library {
  int (*initIniFile)(const char* iniFilename);
  int (*getStatus)(int dd, int* status);
  int (*getFormat)(int dd, sc_tdc_format* format);
  int (*pipeOpen)(int dd, unsigned long param, sc_PipeCbf* allocatorCb, sc_PipeCbf* dataCb);
  int (*pipeClose)(int dd);
  std::int64_t (*pipeRead)(int dd, void* buffer, unsigned long bufferSize, unsigned int timeoutMs);
  int (*startMeasure)(int dd, int exposureMs);
  int (*interrupt)(int dd);
  int (*getBinSize)(int dd, double* binSizeNs);
};

// The calls of libscTDC.so.1 as found by the dynamic loader.
const Library& linkedLibrary();

}  // namespace sdk
