#pragma once
// One series in one HDF5 file: a group "/entry" (NXentry) with the series' attributes and a group
// "/entry/data" (NXdata) holding one 1-D chunked, compressed dataset per event field. Events are
// gathered into one chunk's worth of rows, which is packed and written whole, so memory does not
// grow with the series. The attribute "complete" is written last, only for a series that arrived
// whole and in order.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "morv-receive/columns.h"

namespace receive {

struct SeriesInfo {
  std::int64_t seriesID = 0;
  std::string filename;  // as the series-start message carried it
  std::int64_t exposureNanoseconds = 0;
  std::string receiverStart;  // UTC, ISO 8601
};

struct SeriesEnd {
  std::int64_t batches = 0;
  std::int64_t events = 0;
  std::string receiverEnd;  // UTC, ISO 8601
  bool complete = false;
};

class SeriesFile {
 public:
  // Creates `path`, failing if anything exists there (it never replaces a file).
  static base::Result<std::unique_ptr<SeriesFile>> create(const std::filesystem::path& path, const SeriesInfo& info);
  ~SeriesFile();
  SeriesFile(const SeriesFile&) = delete;
  SeriesFile& operator=(const SeriesFile&) = delete;

  // Rows per chunk of every dataset.
  static constexpr std::size_t kChunkRows = std::size_t{1} << 18;

  base::Status append(const Columns& events);
  // Makes what was appended so far readable should the process end without finish(): the chunk
  // being gathered is written as far as it goes (and again once it is full).
  base::Status flush();
  // Writes the closing attributes and closes the file.
  base::Status finish(const SeriesEnd& end);

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Handles;
  SeriesFile(std::filesystem::path path, std::unique_ptr<Handles> handles, std::int64_t exposureNanoseconds);
  base::Status createDataset(Field f, int bits);
  base::Status widen(Field f, int bits);
  base::Status writeChunk();

  std::filesystem::path path_;
  std::unique_ptr<Handles> h_;
  std::int64_t exposureNanoseconds_;
  std::uint64_t rows_ = 0;  // rows in the chunks written whole; the gathered ones follow
};

// The current time as "2026-12-15T23:41:07.123Z".
std::string utcNow();

}  // namespace receive
