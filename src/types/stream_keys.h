#pragma once
// The keys and type names of the stream's meta parts and the configuration they carry, as the
// service writes them and the receivers read them:
//
//   {"config":{"ExposureTime":3000000000,"Filename":"/data/run-1.h5"},"series_id":1,"type":"series-start"}
//   {"batch_number":1,"event_count":2,"type":"events"}   with the data part {"events":[...]}
//   {"type":"series-end"}

#include <string_view>

namespace types::stream {

inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kSeriesStart = "series-start";
inline constexpr std::string_view kBatch = "events";
inline constexpr std::string_view kSeriesEnd = "series-end";

inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kExposureTime = "ExposureTime";
inline constexpr std::string_view kFilename = "Filename";
inline constexpr std::string_view kSeriesID = "series_id";
inline constexpr std::string_view kBatchNumber = "batch_number";
inline constexpr std::string_view kEventCount = "event_count";
// The data part's one key, holding the event list.
inline constexpr std::string_view kEvents = "events";

}  // namespace types::stream
