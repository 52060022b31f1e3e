#pragma once
// The batch parser's own: what its source files (batch_parser.cpp, batch_fast_path.cpp,
// batch_engine.cpp) share, and nothing else includes. The chunks a data part is read in, and the
// engine that reads whatever the quick path leaves: simdjson's on-demand parser with the padded
// buffer it reads a chunk from.

#include <simdjson.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "streamclient/batch_parser.h"

namespace streamclient {
namespace batch {

inline constexpr std::size_t kChunkBytes = std::size_t{256} * 1024;  // about 3,000 events, well inside the L2 cache
inline constexpr std::size_t kLongestEvent = 4096;                   // a well-formed event is below 300 bytes
// {"millisecond_counter":0}: the events of a chunk are at most its bytes over this.
inline constexpr std::size_t kShortestEvent = 25;

}  // namespace batch

struct BatchParser::Engine {
  // A chunk between "[" and "]", as one document.
  static constexpr std::size_t kDocument = batch::kChunkBytes + batch::kLongestEvent + 2;
  simdjson::ondemand::parser parser{kDocument};
  std::vector<char> buffer = std::vector<char>(kDocument + simdjson::SIMDJSON_PADDING);

  // Puts a chunk in the buffer as a document, "[" chunk "]", and simdjson's padding after it as
  // zeros; gives the document's size.
  std::size_t load(std::string_view chunk);
};

}  // namespace streamclient
