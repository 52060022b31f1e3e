#pragma once
// One series in one HDF5 file, in NeXus' layout (docs/file-format.md names every part): a group
// "/entry" (NXentry) with the series' record and a group "/entry/data" (NXdata) holding one 1-D
// chunked, compressed dataset per event field, each of the type its field fixes; "/entry/events"
// (NXevent_data) links to those of them that NeXus' event fields name. Events are gathered into
// one chunk's worth of rows, which is packed and written whole, so memory does not grow with the
// series. How the series ended is written last; the attribute "complete" only for a series that
// arrived whole and in order.
//
// The file is written in HDF5's single-writer/multiple-reader mode once its datasets exist, so it
// can be read while it grows and reads whole after a crash up to its last flush. Every dataset has
// the same length after every write; a write that fails leaves them at the length they had
// before it, and the file takes no more. Room for each write, and for closing the file after it,
// is claimed from the disk before the datasets grow, so a full disk stops the series before
// anything is half written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/held_folder.h"
#include "nexus/compression.h"
#include "nexus/series_record.h"
#include "types/event_columns.h"

namespace nexus {

class SeriesFile {
 public:
  // Creates the file `name` in `folder`, failing if anything exists there (it never replaces a
  // file, nor follows a link). The file is made through the folder's descriptor and opened later
  // only through its own, never by path again. A create that fails part way removes what it made,
  // and only that. `afterMade` runs once the file exists and before the library opens it: tests
  // change the folder there, where another user could.
  static base::Result<std::unique_ptr<SeriesFile>> create(const base::HeldFolder& folder, const std::string& name,
                                                          const SeriesInfo& info,
                                                          const std::function<void()>& afterMade = {});
  // Closes a file that was not finished as cut short.
  ~SeriesFile();
  SeriesFile(const SeriesFile&) = delete;
  SeriesFile& operator=(const SeriesFile&) = delete;

  // Rows per chunk: one chunk of the widest field is at most kChunkBytes; every dataset has the
  // same rows per chunk, so all of them grow together.
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxChunkRows = std::size_t{1} << 18;
  // Room kept free on the disk beyond each write, for closing the file after a failed one.
  static constexpr std::uint64_t kClosingRoom = std::uint64_t{1} << 20;

  // After a failure every call gives it again and nothing more is written; finish() still closes.
  base::Status append(const types::Columns& events);
  // Makes what was appended so far readable, to readers while the series runs and after a crash:
  // the chunk being gathered is written as far as it goes (and again once it is full), and
  // event_count and batch_count say how far the file goes.
  base::Status flush(std::int64_t batches);
  // Writes the closing attributes and closes the file; after a failure, closes it without the
  // complete mark and gives the failure.
  base::Status finish(const SeriesEnd& end);

  // Where the file was made, for messages.
  const std::filesystem::path& path() const { return path_; }
  // Rows that every dataset holds.
  std::uint64_t rows() const { return rows_; }
  // Rows per chunk; 0 until the datasets exist.
  std::size_t chunkRows() const { return chunkRows_; }

 private:
  struct Handles;  // series_file_handles.h
  SeriesFile(std::filesystem::path path, std::unique_ptr<Handles> handles, Compression compression,
             std::size_t packHelpers);
  base::Status failed(const base::Error& error);
  base::Status close(const SeriesEnd& end);

  // The datasets (series_file_datasets.cpp).
  // The datasets of the gathered fields, as wide as their values need, and the rows per chunk.
  base::Status createDatasets();
  // Makes or widens the datasets that gathered rows [from, from + n) need.
  base::Status fitDatasets(std::size_t from, std::size_t n);
  // The millisecond counter's dataset, for a series that gave it none.
  base::Status addCounterDataset();
  base::Status createDataset(types::Field f, int bits);
  base::Status widen(types::Field f, int bits);
  base::Status leaveSingleWriterMode();

  // The chunks (series_file_chunks.cpp).
  // Writes the gathered rows: whole chunks, and with `partToo` the part of one after them.
  base::Status writeGathered(bool partToo);
  base::Status writeChunk(std::size_t from, std::size_t n);
  // Packs every field's chunk of gathered rows [from, from + n); gives the bytes they take.
  base::Result<std::uint64_t> packChunk(std::size_t from, std::size_t n);
  // Grows every dataset by the packed chunks, or leaves all of them as they were.
  base::Status storeChunk(std::size_t from, std::size_t n);
  base::Status reserve(std::uint64_t bytes);

  std::filesystem::path path_;
  std::unique_ptr<Handles> h_;
  Compression compression_;
  std::size_t packHelpers_;
  std::uint64_t rows_ = 0;     // rows every dataset holds
  std::uint64_t whole_ = 0;    // rows in the chunks written whole; the gathered ones follow
  std::size_t chunkRows_ = 0;  // chosen with the datasets
  std::int64_t batches_ = 0;   // as the last flush had them
  bool swmr_ = false;
  bool closed_ = false;
};

// Whether files can be written with `c` here (bslz4 needs HDF5's bitshuffle plugin).
base::Status compressionAvailable(Compression c);

// The current time as "2026-12-15T23:41:07.123Z".
std::string utcNow();

}  // namespace nexus
