#pragma once
// The stream's meta parts as the service writes them, for the stream client's tests.

#include <string>
#include <string_view>

namespace streamclient::stream_messages {

inline std::string start(int id) {
  return R"({"config":{"ExposureTime":1000000000,"Filename":"/data/a.h5"},"series_id":)" + std::to_string(id) +
         R"(,"type":"series-start"})";
}
inline constexpr std::string_view kEnd = R"({"type":"series-end"})";

inline std::string batchMeta(int number, int count) {
  return R"({"batch_number":)" + std::to_string(number) + R"(,"event_count":)" + std::to_string(count) +
         R"(,"type":"events"})";
}

}  // namespace streamclient::stream_messages
