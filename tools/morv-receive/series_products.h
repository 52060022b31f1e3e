#pragma once
// What morv-receive makes of each series besides checking it: the HDF5 file at the name the
// series-start message carries (below the output folder), and the preview images. Faults of a
// batch's contents are handed back as text for the series' problems; faults of the products
// themselves (a refused name, a failed write) are reported as lines of the series' summary.
//
// The receiving thread reads each batch into columns; where the process may use more than two
// CPUs, a writer thread of its own counts them into the images and compresses and writes them to
// the file, so the two overlap, and helper threads join either where it may use more still
// (helpersFor). A few slices of columns are in flight at most. On two CPUs or fewer the receiving
// thread writes them itself. For the live view the writer thread hands on a copy of the image
// after a batch while someone looks, and the image at the series' end.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/held_folder.h"
#include "liveview/feed.h"
#include "morv-receive/slice_pool.h"
#include "nexus/compression.h"
#include "nexus/output_path.h"
#include "nexus/series_file.h"
#include "pictures/histograms.h"
#include "pictures/labels.h"
#include "streamclient/batch_parser.h"
#include "streamclient/series_checker.h"

namespace receive {

// Slices of columns between the two threads: one being filled, the rest queued or being written.
inline constexpr std::size_t kSliceEvents = std::size_t{1} << 16;
inline constexpr std::size_t kSlices = 4;

// Threads beside the receiving thread, by the CPUs the process may use. The writer thread, where
// there are more than two: on two, shared with the sender at full speed, handing each slice to
// another thread cost more than the overlap gave (the slice crosses to the other core's cache,
// and both threads wait for CPU time), so the receiving thread writes the files itself. Helpers,
// one for each CPU beyond the receiving and writer threads, both busy at full speed, given by
// turns to reading a large part's chunks side by side and to packing a chunk's fields side by
// side, three at most each (more do not pay: a part holds four chunks).
struct Helpers {
  std::size_t parse = 0;
  std::size_t pack = 0;
  bool writer = false;
  bool operator==(const Helpers&) const = default;
};
Helpers helpersFor(std::size_t cpus);

struct ProductOptions {
  // Both held open from the start (nexus::prepareOutputRoot): every file is made through them.
  std::optional<base::HeldFolder> outputRoot;
  std::optional<base::HeldFolder> imageDir;
  // Where the image goes while the series runs, for the live view; not owned.
  liveview::LiveFeed* live = nullptr;
  nexus::Compression compression = nexus::kDefaultCompression;
  std::string programVersion;  // recorded in each file
};

// One line for the summary; `fault` when something the user asked for was not made.
struct ProductLine {
  std::string text;
  bool fault = false;
};

class SeriesProducts {
 public:
  explicit SeriesProducts(ProductOptions options);
  bool active() const { return options_.outputRoot || counting(); }

  // After the checker took a series-start message; `series` is the series it opened.
  std::vector<ProductLine> start(const streamclient::SeriesSummary& series);
  // A batch of the open series, its data part fed in parts that each end where an event ends
  // (event_parts.h): its events go to the file and the images. `carried` is the count the checker
  // found, or nothing where it left the count to the products (carried() then gives it). A fault
  // of the contents comes back as text for the series' problems.
  void beginBatch();
  void batchPart(std::string_view part);
  std::optional<std::string> endBatch(std::optional<std::int64_t> carried);
  // The events the last batch carries by the parser's count (BatchParser::carried).
  std::int64_t carried() const { return parser_.carried(); }
  // A whole batch at once.
  std::optional<std::string> batch(std::string_view data, std::optional<std::int64_t> carried) {
    beginBatch();
    batchPart(data);
    return endBatch(carried);
  }
  // The series ended (`done` as the checker closed it: with its end, every batch in order and
  // nothing wrong, or faulty, or cut short when the receiver stops or another series starts).
  // Waits for the writer thread, then closes the file with the series' end on record and writes
  // the images.
  std::vector<ProductLine> end(const streamclient::SeriesSummary& done);
  bool open() const { return open_; }
  // Bytes of the files written for the series that ended: their HDF5 files as closed (also one
  // left incomplete) and their images.
  struct Written {
    std::int64_t seriesFiles = 0;
    std::int64_t images = 0;
  };
  Written written() const { return written_; }
  // Events read from the open series' batches so far: what its file will count.
  std::int64_t eventsRead() const { return events_; }

 private:
  // The image is counted for the image files or the live view.
  bool counting() const { return options_.imageDir || options_.live; }
  // On the receiving thread.
  pictures::Labels labels() const { return {series_.seriesID, events_, series_.exposureNanoseconds}; }
  // On the writer thread.
  void take(types::Columns& slice);
  void flush(std::int64_t request, std::int64_t batches);
  // A copy of the image for the live view, when one is due.
  void showLive();
  // On the receiving thread: a full slice of columns goes to the writer thread, or is written
  // there and then without one.
  void post(types::Columns& slice);

  ProductOptions options_;
  // The receiving thread's.
  Helpers helpers_;  // for the CPUs the process may use
  streamclient::BatchParser parser_;
  bool open_ = false;
  bool parsedAll_ = true;
  streamclient::SeriesSummary series_;  // the series' start: number, file name, exposure
  std::int64_t batches_ = 0;
  std::int64_t events_ = 0;
  std::optional<std::uint64_t> lastMillisecond_;  // of the last event read
  // The writer thread's from start() until end() drained it; the receiving thread's otherwise, and
  // always without a writer thread.
  pictures::Histograms histograms_;
  std::unique_ptr<nexus::SeriesFile> file_;
  std::optional<nexus::OutputPlace> place_;  // the file's, for its size once closed
  Written written_;
  std::vector<ProductLine> lines_;  // faults met while the series ran
  // Shared: a flush is asked after every batch; one overtaken by a later request is skipped, and
  // so is one within kFlushPeriod of the last flush (the writer thread's lastFlush_).
  std::atomic<std::int64_t> flushRequests_ = 0;
  static constexpr std::chrono::seconds kFlushPeriod{1};
  std::optional<streamclient::Clock::time_point> lastFlush_;
  SlicePool slices_;
  // Last: runs what is queued and joins before the state its jobs touch goes. None on two CPUs.
  std::optional<base::Executor> writer_;
};

}  // namespace receive
