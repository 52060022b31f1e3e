#pragma once
// What the simulated library offers beyond the calls the service makes.

#include "sdk/sctdc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Releases the device of the descriptor: blocked reads return SC_TDC_ERR_NOTINIT (-10), as
// does every later call with that descriptor. The service never calls it; tests do, so that
// one process can make and drop many devices.
int sc_tdc_deinit2(int dd);

#ifdef __cplusplus
}
#endif
