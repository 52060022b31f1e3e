#pragma once
// The parts of a series file that follow NeXus' conventions (docs/file-format.md names them all):
// the root's and the entry's description, what each field's dataset holds, the NXdata's signal,
// the NXevent_data view, and the times and end of the series.

#include <hdf5.h>

#include <string>

#include "base/error.h"
#include "nexus/hdf5_objects.h"
#include "nexus/series_record.h"
#include "types/event_columns.h"

namespace nexus {

// The root's attributes, the groups /entry and /entry/data and the entry's record. Whatever
// changes later is made now, with values that say nothing was written yet: in single-writer mode
// nothing may be added.
base::Status describeSeries(hid_t file, const std::string& path, const SeriesInfo& info, Hid& entry, Hid& data);
// What the dataset of `f` holds, as types::kFields tells it: its unit where one is known, and its
// long name.
base::Status describeField(hid_t set, types::Field f);
// The NXdata's signal and the NXevent_data view, once the fields are known.
base::Status describeFields(hid_t entry, hid_t data, types::FieldSet fields);
// The end of the series: end_time, duration, end_state and end_reason written again.
base::Status recordEnd(hid_t entry, const std::string& endTime, double seconds, const std::string& state,
                       const std::string& reason);

}  // namespace nexus
