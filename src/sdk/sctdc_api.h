#pragma once
// The TDC library's C interface as this service uses it, declared from the documented calls.
// Both the device wrapper and the simulated library (sim/) compile against these declarations,
// so the two sides cannot drift apart. Every call returns a negative error code on failure; the
// special words and the codes both sides spell out are in sctdc_codes.h.

#include <stdint.h>  // NOLINT(modernize-deprecated-headers): also read by C code

#ifdef __cplusplus
extern "C" {
#endif

// The bit layout of an event word, 32 bytes, filled by sc_tdc_get_format2.
struct sc_tdc_format {
  uint8_t total_bits_length;
  uint8_t channel_offset;
  uint8_t channel_length;
  uint8_t time_data_offset;
  uint8_t time_data_length;
  uint8_t time_tag_offset;
  uint8_t time_tag_length;
  uint8_t start_counter_offset;
  uint8_t start_counter_length;
  uint8_t dif1_offset;
  uint8_t dif1_length;
  uint8_t dif2_offset;
  uint8_t dif2_length;
  uint8_t sum_offset;
  uint8_t sum_length;
  uint8_t sign_counter_offset;
  uint8_t sign_counter_length;
  uint8_t reserved[14];
  uint8_t flow_control_flags;
};

// A pipe callback record. The service installs none and always passes null pointers.
struct sc_PipeCbf {
  void (*cb)(void* private_data);
  void* private_data;
};

// Returns the device descriptor (zero or more).
int sc_tdc_init_inifile(const char* ini_filename);
// Writes 0 (exposing) or 1 (idle) into *status.
int sc_tdc_get_status2(int dd, int* status);
int sc_tdc_get_format2(int dd, struct sc_tdc_format* format);
int sc_tdc_pipe_open2(int dd, unsigned long param, struct sc_PipeCbf* allocator_cb, struct sc_PipeCbf* data_cb);
int sc_tdc_pipe_close2(int dd);
// Blocks until data are there or `timeout_ms` passed; gives the number of bytes written into
// `buffer` (whole 8-byte event words, at most `buffer_size`) or SC_TDC_ERR_TIMEOUT (-17).
int64_t sc_tdc_pipe_read2(int dd, void* buffer, unsigned long buffer_size, unsigned int timeout_ms);
int sc_tdc_start_measure2(int dd, int exposure_ms);
int sc_tdc_interrupt2(int dd);
int sc_tdc_get_binsize2(int dd, double* bin_size_ns);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(sc_tdc_format) == 32, "the library fills exactly 32 bytes");
#endif
