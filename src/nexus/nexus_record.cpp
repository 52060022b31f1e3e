/*
 * Writes the descriptive part of a series file in stages: describeSeries makes the groups,
 * attributes and scalar datasets with starting values, describeFields and describeField add what
 * depends on the event fields, and recordEnd overwrites what is known only at the end. The scalar
 * writers for times and seconds take a create flag, so the same code makes a dataset in the first
 * stage and reopens it in the last. The state lives in the HDF5 handles passed around, so
 * describeSeries comes first, and whatever adds objects or attributes must be done before
 * single-writer mode starts.
 */
#include "nexus/nexus_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/json_writer.h"
#include "nexus/compression.h"
#include "types/event_fields.h"

namespace nexus {
namespace {

// Room for the times written while the series runs; every time written is 24 bytes.
constexpr std::size_t kTimeBytes = 32;

// A text that fits kTimeBytes, in a fixed-length string: the one kind of string data that can be
// written again in single-writer mode.
base::Status writeFixedText(hid_t at, const char* name, const std::string& value, bool create) {
  const Hid type = utf8StringType(kTimeBytes);
  // Null padding lets a text fill all 32 bytes without a terminator. A 24-byte time leaves 8 zero
  // bytes from the buffer, which also wipe anything longer written earlier.
  if (!type || H5Tset_strpad(type.get(), H5T_STR_NULLPAD) < 0) return base::fail("cannot make a string type");
  std::array<char, kTimeBytes> text{};
  // A longer value is cut at 32 bytes without an error.
  std::memcpy(text.data(), value.data(), std::min(value.size(), kTimeBytes));
  const Hid set = scalarDataset(at, name, type.get(), create);
  if (!set || H5Dwrite(set.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, text.data()) < 0) {
    return std::unexpected(libraryError(fmt::format("cannot write {}", name)));
  }
  return {};
}

// A scalar dataset of seconds, made with `create`, else written again.
base::Status writeSeconds(hid_t at, const char* name, double seconds, bool create) {
  Hid set = scalarDataset(at, name, H5T_IEEE_F64LE, create);
  // The unit is an attribute, so it is added only on creation; if that fails, dropping the handle
  // leads into the error return below.
  if (create && set && !writeText(set.get(), "units", "s")) set = Hid();
  if (!set || H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &seconds) < 0) {
    return std::unexpected(libraryError(fmt::format("cannot write {}", name)));
  }
  return {};
}

base::Status writeTextDataset(hid_t at, const char* name, const std::string& value) {
  const Hid type = utf8StringType(H5T_VARIABLE);
  if (!type) return base::fail("cannot make a string type");
  const Hid set = scalarDataset(at, name, type.get(), true);
  // For a variable-length string the library reads a char pointer from the buffer, hence the
  // address of text below. A NUL inside value ends the stored text early.
  const char* text = value.c_str();
  if (!set || H5Dwrite(set.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, static_cast<const void*>(&text)) < 0) {
    return std::unexpected(libraryError(fmt::format("cannot write {}", name)));
  }
  return {};
}

std::string libraryVersion() {
  unsigned major = 0, minor = 0, release = 0;
  H5get_libversion(&major, &minor, &release);
  return fmt::format("{}.{}.{}", major, minor, release);
}

// The field NXdata plots: the first the events carry of those that are a measurement.
types::Field signalField(types::FieldSet fields) {
  // The order is the preference: a set with kX and kTimeTag gives kX. When none matches,
  // kMillisecond is returned without checking that the set has it.
  for (const types::Field f : {types::kT, types::kTimeData, types::kX, types::kY, types::kTimeTag, types::kChannel}) {
    if (types::has(fields, f)) return f;
  }
  return types::kMillisecond;
}

}  // namespace

base::Status describeSeries(hid_t root, const std::string& path, const SeriesInfo& info, Hid& entry, Hid& data) {
  // The whole list is evaluated before the loop starts, so a failed write does not stop the later
  // ones, and the first error in list order is returned.
  for (auto s :
       {writeText(root, "NX_class", "NXroot"), writeText(root, "default", "entry"), writeText(root, "file_name", path),
        writeText(root, "file_time", info.startTime), writeText(root, "creator", "morv-receive"),
        writeText(root, "creator_version", info.programVersion), writeText(root, "HDF5_Version", libraryVersion())}) {
    if (!s) return s;
  }
  entry = makeGroup(root, "entry", "NXentry");
  if (entry) data = makeGroup(entry.get(), "data", "NXdata");
  if (!data) return std::unexpected(libraryError("cannot make the groups"));
  const hid_t e = entry.get();
  for (auto s :
       {writeText(e, "default", "data"), writeInteger(e, "series_id", info.seriesID),
        writeText(e, "file_name", info.filename), writeInteger(e, "exposure_time_ns", info.exposureNanoseconds),
        writeInteger(e, "batch_count", 0), writeInteger(e, "event_count", 0), writeText(e, "end_state", "running"),
        writeText(e, "end_reason", ""), writeText(e, "service_account", ""),
        writeFixedText(e, "start_time", info.startTime, true), writeFixedText(e, "end_time", "", true),
        writeSeconds(e, "duration", 0, true), writeTextDataset(e, "program_name", "morv-receive")}) {
    if (!s) return s;
  }
  // writeTextDataset closed its handle on return, so the dataset is opened again to take
  // attributes.
  Hid program(H5Dopen2(e, "program_name", H5P_DEFAULT), H5Dclose);
  if (!program) return std::unexpected(libraryError("cannot open program_name"));
  for (auto s :
       {writeText(program.get(), "version", info.programVersion),
        writeText(program.get(), "configuration", fmt::format("-compression {}", compressionName(info.compression)))}) {
    if (!s) return s;
  }
  return {};
}

base::Status describeFields(hid_t entry, hid_t d, types::FieldSet fields) {
  const std::string signal(types::kFieldNames[static_cast<std::size_t>(signalField(fields))]);
  for (auto s : {writeText(d, "signal", signal), writeText(d, "axes", ".")}) {
    if (!s) return s;
  }
  // NeXus' event fields, where the stream has one with the same meaning: links, not copies.
  Hid events = makeGroup(entry, "events", "NXevent_data");
  if (!events) return std::unexpected(libraryError("cannot make the group events"));
  for (const auto& [field, name] :
       {std::pair{types::kT, "event_time_offset"}, std::pair{types::kChannel, "event_id"}}) {
    if (!types::has(fields, field)) continue;
    const auto target = fmt::format("/entry/data/{}", types::kFieldNames[static_cast<std::size_t>(field)]);
    // A soft link stores only the path, which is resolved on access, so making it does not need
    // the dataset to exist yet.
    if (H5Lcreate_soft(target.c_str(), events.get(), name, H5P_DEFAULT, H5P_DEFAULT) < 0) {
      return std::unexpected(libraryError(fmt::format("cannot link {}", name)));
    }
  }
  return {};
}

base::Status describeField(hid_t set, types::Field f) {
  const auto& field = types::kFields[static_cast<std::size_t>(f)];
  // A field without a unit gets no units attribute rather than an empty one.
  if (!field.unit.empty()) {
    if (auto s = writeText(set, "units", std::string(field.unit)); !s) return s;
  }
  return writeText(set, "long_name", std::string(field.longName));
}

// Gives empty text without an account, otherwise one JSON object with its keys in alphabetical
// order.
std::string accountText(const std::optional<types::SeriesAccount>& account) {
  std::string text;
  if (!account) return text;
  base::JsonWriter w(text);
  w.beginObject()
      .key("batches")
      .integer(account->batches)
      .key("ended")
      .string(account->ended)
      .key("error")
      .string(account->error)
      .key("events")
      .integer(account->events)
      .key("not_delivered")
      .integer(account->notDelivered)
      .endObject();
  return text;
}

base::Status recordEnd(hid_t entry, const std::string& endTime, double seconds, const std::string& state,
                       const std::string& reason) {
  // Passing false opens the datasets describeSeries made; if one is missing, this fails instead of
  // adding it.
  for (auto s : {writeFixedText(entry, "end_time", endTime, false), writeSeconds(entry, "duration", seconds, false),
                 writeText(entry, "end_state", state), writeText(entry, "end_reason", reason)}) {
    if (!s) return s;
  }
  return {};
}

}  // namespace nexus
