#pragma once
// A thin layer over the HDF5 C library for the series files: identifiers that close themselves,
// the library's failures as errors with the system's reason, attributes and groups.

#include <hdf5.h>

#include <string>
#include <utility>

#include "base/error.h"

namespace nexus {

// One HDF5 identifier, closed with the function that fits its kind.
class Hid {
 public:
  Hid() = default;
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Hid(Hid&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)), close_(o.close_) {}
  Hid& operator=(Hid&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, H5I_INVALID_HID);
      close_ = o.close_;
    }
    return *this;
  }
  ~Hid() { reset(); }
  // Closes now; false when the library reported a failure (for a file: its last writes).
  bool reset() {
    const bool ok = id_ < 0 || close_(id_) >= 0;
    id_ = H5I_INVALID_HID;
    return ok;
  }
  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

// Switches off the library's own error printing (for the calling thread) and its clean-up at exit.
void quietLibrary();
// The library's last failure as an error: `what`, and the system's reason where there is one.
base::Error libraryError(std::string what);

// Writes the attribute `name`, made if missing. In single-writer mode attributes must not be
// added, so those that change are made with the file and only written again.
base::Status writeAttribute(hid_t at, const char* name, hid_t type, const void* value);
base::Status writeInteger(hid_t at, const char* name, std::int64_t value);
// A UTF-8 string of any length.
base::Status writeText(hid_t at, const char* name, const std::string& value);
// A UTF-8 string type of `size` bytes, or of any length with H5T_VARIABLE; an invalid handle
// when the library refuses.
Hid utf8StringType(std::size_t size);
// The scalar dataset `name` in `at`, of `type`: made when `create`, else opened; an invalid handle
// when the library refuses.
Hid scalarDataset(hid_t at, const char* name, hid_t type, bool create);
// A group with its NeXus class; invalid when it could not be made.
Hid makeGroup(hid_t at, const char* name, const char* nxClass);

}  // namespace nexus
