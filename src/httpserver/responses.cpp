/*
 * Builds the reply bodies by appending to a local string through a writer that refers to it, so
 * each object is closed before the string is returned.
 */
#include "httpserver/responses.h"

#include <boost/json/serialize.hpp>

#include "base/json_writer.h"

namespace httpserver {

std::string toJson(const StateResponse& response) {
  std::string out;
  base::JsonWriter w(out);
  w.beginObject().key("state").string(response.State);
  if (!response.Error.empty()) w.key("error").string(response.Error);
  w.key("connected_clients").integer(response.Clients).endObject();
  return out;
}

std::string toJson(const Value& value) {
  std::string out;
  base::JsonWriter w(out);
  w.beginObject().key("value");
  const auto& v = value.value;
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested:
  // 9223372036854775808 is one past the signed range and is held as uint64.
  if (v.is_string()) {
    w.string(v.get_string());
  } else if (v.is_int64()) {
    w.integer(v.get_int64());
  } else if (v.is_uint64()) {
    w.integer(v.get_uint64());
  } else {
    // Values the endpoints never send back; Boost's own form is valid JSON for them.
    w.raw(boost::json::serialize(v));
  }
  w.endObject();
  return out;
}

}  // namespace httpserver
