/*
 * Fills the call table with the addresses of the linked C functions; it is a static compile-time
 * constant, so wrappers can keep a pointer to it.
 */
#include "sdk/library.h"

namespace sdk {

const Library& linkedLibrary() {
  static constexpr Library library{
      .initIniFile = &sc_tdc_init_inifile,
      .getStatus = &sc_tdc_get_status2,
      .getFormat = &sc_tdc_get_format2,
      .pipeOpen = &sc_tdc_pipe_open2,
      .pipeClose = &sc_tdc_pipe_close2,
      .pipeRead = &sc_tdc_pipe_read2,
      .startMeasure = &sc_tdc_start_measure2,
      .interrupt = &sc_tdc_interrupt2,
      .getBinSize = &sc_tdc_get_binsize2,
  };
  return library;
}

}  // namespace sdk
