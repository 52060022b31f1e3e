// The extension `morv._morv`: the stream's core for the package's Stream (python/morv/stream.py).
// Each item poll() gives is a tuple:
//   ("start", meta)                       a series began; its meta part
//   ("batch", meta, fields, rows)         a batch of the open series, when batches are not kept
//   ("end", summary, fields, rows)        a series ended, whole or cut short; rows while kept
//   ("stray", problem)                    a fault outside any series
// `rows` is a structured array of the events that owns its memory, each field in the unsigned type
// a series file stores it in (uint64 for a field widened by a value beyond it), laid out as a C
// struct in stream order; `fields` the event keys of its fields in that order.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "native/stream_thread.h"
#include "types/event_fields.h"

namespace py = pybind11;

namespace native {
namespace {

// Stream bytes need not be UTF-8: what is not reads as U+FFFD rather than failing the call.
py::str text(const std::string& bytes) {
  PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

py::tuple fieldNames(types::FieldSet fields) {
  py::list names;
  for (int f = 0; f < types::kFieldCount; ++f) {
    if (types::has(fields, static_cast<types::Field>(f))) {
      names.append(py::str(std::string(types::kFieldNames[static_cast<std::size_t>(f)])));
    }
  }
  return py::tuple(names);
}

// The structured type of rows laid out as `layout`: each field's name, unsigned type and offset.
py::dtype rowType(const RowLayout& layout) {
  py::list names;
  py::list formats;
  py::list offsets;
  for (int f = 0; f < types::kFieldCount; ++f) {
    const auto i = static_cast<std::size_t>(f);
    if (layout.bytes[i] == 0) continue;
    names.append(py::str(std::string(types::kFieldNames[i])));
    formats.append(py::str("<u" + std::to_string(layout.bytes[i])));
    offsets.append(layout.offset[i]);
  }
  py::dict spec;
  spec["names"] = names;
  spec["formats"] = formats;
  spec["offsets"] = offsets;
  spec["itemsize"] = layout.size;
  return py::dtype::from_args(spec);
}

types::FieldSet fieldSet(const std::vector<std::string>& names) {
  types::FieldSet fields = 0;
  for (const auto& name : names) {
    const auto* at = std::find(types::kFieldNames.begin(), types::kFieldNames.end(), name);
    if (at == types::kFieldNames.end()) throw py::value_error("not an event field: " + name);
    fields |= types::bit(static_cast<types::Field>(at - types::kFieldNames.begin()));
  }
  return fields;
}

// The rows as a structured array that owns their memory (without rows: empty, no fields).
py::array rowsArray(RowBuffer& rows) {
  const auto count = static_cast<py::ssize_t>(rows.rows());
  if (count == 0) return py::array(rowType(RowLayout::of(0, 0)), std::vector<py::ssize_t>{0});
  auto type = rowType(rows.layout());
  const auto* data = rows.data();
  auto* mapping = new RowBuffer::Mapping(rows.release());
  py::capsule owner(mapping, [](void* p) {
    auto* m = static_cast<RowBuffer::Mapping*>(p);
    RowBuffer::giveBack(*m);
    delete m;
  });
  return py::array(type, std::vector<py::ssize_t>{count}, data, owner);
}

py::dict summaryDict(const streamclient::SeriesSummary& s) {
  py::dict d;
  d["series_id"] = s.seriesID;
  d["filename"] = text(s.filename);
  d["exposure_ns"] = s.exposureNanoseconds;
  d["batches"] = s.batches;
  d["events"] = s.events;
  d["bytes"] = s.bytes;
  d["seconds"] = s.seconds;
  py::list problems;
  for (const auto& p : s.problems) problems.append(text(p));
  d["problems"] = problems;
  d["cut_short"] = s.cutShort;
  d["complete"] = s.complete();
  if (s.account) {
    py::dict account;
    account["batches"] = s.account->batches;
    account["events"] = s.account->events;
    account["not_delivered"] = s.account->notDelivered;
    account["ended"] = text(s.account->ended);
    account["error"] = text(s.account->error);
    d["account"] = account;
  } else {
    d["account"] = py::none();
  }
  return d;
}

py::list toPython(std::vector<StreamItem>& items) {
  py::list out;
  for (auto& item : items) {
    switch (item.kind) {
      case StreamItem::Kind::kStart:
        out.append(py::make_tuple("start", text(item.text)));
        break;
      case StreamItem::Kind::kBatch: {
        auto fields = fieldNames(item.rows.fields());
        out.append(py::make_tuple("batch", text(item.text), fields, rowsArray(item.rows)));
        break;
      }
      case StreamItem::Kind::kSeriesEnd: {
        auto fields = fieldNames(item.rows.fields());
        out.append(py::make_tuple("end", summaryDict(item.summary), fields, rowsArray(item.rows)));
        break;
      }
      case StreamItem::Kind::kStrayProblem:
        out.append(py::make_tuple("stray", text(item.text)));
        break;
    }
  }
  return out;
}

}  // namespace
}  // namespace native

PYBIND11_MODULE(_morv, m) {
  using native::StreamThread;
  m.doc() = "The event stream's receiving core for the package morv";
  // The event fields in the stream's order, each with the unsigned width a file stores it in.
  py::list fields;
  for (const auto& field : types::kFields) fields.append(py::make_tuple(std::string(field.key), field.storedBits));
  m.attr("FIELDS") = py::tuple(fields);
  m.def(
      "row_dtype",
      [](const std::vector<std::string>& names, const std::vector<std::string>& wide) {
        return native::rowType(native::RowLayout::of(native::fieldSet(names), native::fieldSet(wide)));
      },
      py::arg("fields"), py::arg("wide") = std::vector<std::string>{},
      "The structured type of stream rows carrying `fields` (those of `wide` widened to uint64).");
  py::class_<StreamThread>(m, "StreamCore")
      .def(py::init([](std::string host, std::string port, double handshakeSeconds) {
             return std::make_unique<StreamThread>(
                 std::move(host), std::move(port),
                 std::chrono::milliseconds(static_cast<std::int64_t>(handshakeSeconds * 1000)));
           }),
           py::arg("host"), py::arg("port"), py::arg("handshake_timeout"))
      .def(
          "poll",
          [](StreamThread& core, double seconds) {
            std::vector<native::StreamItem> items;
            {
              py::gil_scoped_release unlocked;
              items = core.take(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
            }
            return native::toPython(items);
          },
          py::arg("timeout"))
      .def("keep_series", &StreamThread::keepSeries, py::arg("keep"))
      .def("stop",
           [](StreamThread& core) {
             std::vector<native::StreamItem> items;
             {
               py::gil_scoped_release unlocked;
               items = core.stop();
             }
             return native::toPython(items);
           })
      .def_property_readonly("connected", &StreamThread::connected)
      .def_property_readonly("gave_up", &StreamThread::gaveUp)
      .def_property_readonly("endpoint", &StreamThread::endpoint);
}
