#include "nexus/hdf5_objects.h"

#include <fmt/format.h>

#include <string_view>

namespace nexus {

// The library would print its own error stack on standard error; its failures are reported here.
// The setting is per thread where the library is built thread-safe (as Debian's is), and files
// are written on another thread than the one that makes them.
//
// A file whose close failed (its last writes did not fit on the disk) stays half closed in the
// library, and the library's own clean-up at exit closes it again and crashes. Every file is
// closed here, so that clean-up is switched off; it can only be, before the library's first use.
void quietLibrary() {
  static const bool atExit = [] { return H5dont_atexit() >= 0; }();
  thread_local const bool once = [] { return H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0; }();
  (void)atExit;
  (void)once;
}

// The system's reason for the library's last failure ("No space left on device"), which its file
// driver puts into the text of its error; empty when the failure was the library's own.
std::string systemCause() {
  std::string cause;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned, const H5E_error2_t* e, void* out) -> herr_t {
        auto& found = *static_cast<std::string*>(out);
        if (!found.empty() || e->desc == nullptr) return 0;
        std::string_view desc(e->desc);
        constexpr std::string_view kMarker = "error message = '";
        const auto at = desc.find(kMarker);
        if (at == std::string_view::npos) return 0;
        desc.remove_prefix(at + kMarker.size());
        found = desc.substr(0, desc.find('\''));
        return 0;
      },
      &cause);
  H5Eclear2(H5E_DEFAULT);
  return cause;
}

base::Error libraryError(std::string what) {
  const auto cause = systemCause();
  return base::Error(cause.empty() ? std::move(what) : fmt::format("{}: {}", what, cause));
}

base::Status writeAttribute(hid_t at, const char* name, hid_t type, const void* value) {
  Hid attribute;
  if (H5Aexists(at, name) > 0) {
    attribute = Hid(H5Aopen(at, name, H5P_DEFAULT), H5Aclose);
  } else {
    Hid space(H5Screate(H5S_SCALAR), H5Sclose);
    attribute = Hid(H5Acreate2(at, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  }
  if (!attribute || H5Awrite(attribute.get(), type, value) < 0) {
    return std::unexpected(libraryError(fmt::format("cannot write the attribute {}", name)));
  }
  return {};
}

base::Status writeInteger(hid_t at, const char* name, std::int64_t value) {
  return writeAttribute(at, name, H5T_NATIVE_INT64, &value);
}

base::Status writeText(hid_t at, const char* name, const std::string& value) {
  const Hid type = utf8StringType(H5T_VARIABLE);
  if (!type) return base::fail("cannot make a string type");
  const char* text = value.c_str();
  return writeAttribute(at, name, type.get(), static_cast<const void*>(&text));
}

Hid utf8StringType(std::size_t size) {
  Hid type(H5Tcopy(H5T_C_S1), H5Tclose);
  if (!type || H5Tset_size(type.get(), size) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) return {};
  return type;
}

Hid scalarDataset(hid_t at, const char* name, hid_t type, bool create) {
  if (!create) return Hid(H5Dopen2(at, name, H5P_DEFAULT), H5Dclose);
  const Hid space(H5Screate(H5S_SCALAR), H5Sclose);
  if (!space) return {};
  return Hid(H5Dcreate2(at, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
}

Hid makeGroup(hid_t at, const char* name, const char* nxClass) {
  Hid group(H5Gcreate2(at, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  if (group && !writeText(group.get(), "NX_class", nxClass)) return {};
  return group;
}

}  // namespace nexus
