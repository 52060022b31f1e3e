#pragma once
// The keys and type names of the stream's meta parts and the configuration they carry, as the
// service writes them and the receivers read them:
//
//   {"config":{"ExposureTime":3000000000,"Filename":"/data/run-1.h5"},"series_id":1,"type":"series-start"}
//   {"batch_number":1,"event_count":2,"type":"events"}   with the data part {"events":[...]}
//   {"batches":1,"ended":"completed","events":2,"not_delivered":0,"series_id":1,"type":"series-end"}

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
// The series-end's account of the series: batches and events sent, events not delivered, how
// it ended ("completed", "stopped", "failed") and, where it ended with one, the error.
inline constexpr std::string_view kBatches = "batches";
inline constexpr std::string_view kEnded = "ended";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kEvents = "events";
inline constexpr std::string_view kNotDelivered = "not_delivered";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kFailed = "failed";

}  // namespace types::stream
