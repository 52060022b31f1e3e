// The exported C interface of the simulated libscTDC.so.1. Each initialisation makes a device of
// its own with the next descriptor (0, 1, 2, ...), so that one process can run many.

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "device.h"
#include "sdk/sctdc_codes.h"
#include "sim_api.h"

// Keeps a symbol visible to the loading program even when the library is built with hidden
// visibility as the default.
#define SIM_EXPORT __attribute__((visibility("default")))

namespace sim {
namespace {

using sctdc::kErrBadConfig;
using sctdc::kErrNotInit;

// Descriptors count up and are not reused, so a released one stays unknown instead of reaching a
// newer device.
struct Registry {
  std::mutex mutex;
  std::map<int, std::shared_ptr<Device>> devices;  // guarded by mutex
  int next = 0;                                    // guarded by mutex
};

Registry& registry() {
  // Built on first use; the language lets one thread build it while others wait.
  static Registry r;
  return r;
}

std::shared_ptr<Device> find(int dd) {
  auto& r = registry();
  // The lock covers only the lookup. The returned copy of the pointer keeps the device alive once
  // the lock is gone.
  std::lock_guard lock(r.mutex);
  auto it = r.devices.find(dd);
  return it == r.devices.end() ? nullptr : it->second;
}

// Runs a call on the device of the descriptor; the device stays alive for the call even if
// another thread releases it meanwhile.
template <class F>
auto withDevice(int dd, F&& f) -> decltype(f(std::declval<Device&>())) {
  // No registry lock is held while f runs, so a read that blocks on one device does not stop calls
  // on the others.
  auto device = find(dd);
  if (!device) return kErrNotInit;
  return f(*device);
}

// Returns the new descriptor, 0 or more, or an error code. A device is registered only after its
// file and settings are accepted, so a refused ini file uses up no descriptor.
int init(const char* path) {
  if (path == nullptr) return kErrBadConfig;
  auto entries = readIniFile(path);
  if (!entries) {
    std::fprintf(stderr, "scTDC simulator: %s\n", describe(path, entries.error()).c_str());
    return kErrBadConfig;
  }
  auto config = configFromIni(*entries);
  if (!config) {
    std::fprintf(stderr, "scTDC simulator: %s\n", describe(path, config.error()).c_str());
    return kErrBadConfig;
  }
  // A configured init fault ends here, before a device is made.
  if (config->initError != 0) return static_cast<int>(config->initError);
  auto device = std::make_shared<Device>(std::move(*config));
  auto& r = registry();
  // Taken only now, so that reading files does not hold up calls on other devices.
  std::lock_guard lock(r.mutex);
  const int dd = r.next++;
  r.devices.emplace(dd, std::move(device));
  return dd;
}

}  // namespace
}  // namespace sim

extern "C" {

SIM_EXPORT int sc_tdc_init_inifile(const char* ini_filename) { return sim::init(ini_filename); }

SIM_EXPORT int sc_tdc_get_status2(int dd, int* status) {
  return sim::withDevice(dd, [&](sim::Device& d) { return d.status(status); });
}

SIM_EXPORT int sc_tdc_get_format2(int dd, struct sc_tdc_format* format) {
  return sim::withDevice(dd, [&](sim::Device& d) { return d.format(format); });
}

SIM_EXPORT int sc_tdc_pipe_open2(int dd, unsigned long /*param*/, struct sc_PipeCbf* /*allocator_cb*/,
                                 struct sc_PipeCbf* /*data_cb*/) {
  return sim::withDevice(dd, [](sim::Device& d) { return d.pipeOpen(); });
}

SIM_EXPORT int sc_tdc_pipe_close2(int dd) {
  return sim::withDevice(dd, [](sim::Device& d) { return d.pipeClose(); });
}

SIM_EXPORT int64_t sc_tdc_pipe_read2(int dd, void* buffer, unsigned long buffer_size, unsigned int timeout_ms) {
  return sim::withDevice(dd, [&](sim::Device& d) { return d.pipeRead(buffer, buffer_size, timeout_ms); });
}

SIM_EXPORT int sc_tdc_start_measure2(int dd, int exposure_ms) {
  return sim::withDevice(dd, [&](sim::Device& d) { return d.startMeasure(exposure_ms); });
}

SIM_EXPORT int sc_tdc_interrupt2(int dd) {
  return sim::withDevice(dd, [](sim::Device& d) { return d.interrupt(); });
}

SIM_EXPORT int sc_tdc_get_binsize2(int dd, double* bin_size_ns) {
  return sim::withDevice(dd, [&](sim::Device& d) { return d.binSize(bin_size_ns); });
}

SIM_EXPORT int sc_tdc_deinit2(int dd) {
  // Declared outside the block so that release() runs after the registry lock is dropped. The
  // entry leaves the map first: new calls get kErrNotInit, while calls already running keep the
  // device through their own pointer.
  std::shared_ptr<sim::Device> device;
  {
    auto& r = sim::registry();
    std::lock_guard lock(r.mutex);
    auto it = r.devices.find(dd);
    if (it == r.devices.end()) return sim::kErrNotInit;
    device = std::move(it->second);
    r.devices.erase(it);
  }
  device->release();
  return 0;
}

}  // extern "C"
