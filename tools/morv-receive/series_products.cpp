#include "morv-receive/series_products.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/cpus.h"
#include "morv-receive/image_name.h"
#include "nexus/output_path.h"
#include "pictures/image_files.h"
#include "streamclient/series_outcome.h"

namespace receive {
namespace {

constexpr std::size_t kBusyThreads = 2;  // the receiving thread and the writer thread
constexpr std::size_t kMostHelpers = 3;  // of each kind

namespace fs = std::filesystem;

// The size of the file `name` in `folder`, not followed if it is a link; 0 where it cannot be had.
std::int64_t sizeIn(const base::HeldFolder& folder, const std::string& name) {
  struct stat st{};
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

Helpers helpersFor(std::size_t cpus) {
  const std::size_t spare = base::helpersBeside(cpus, kBusyThreads, 2 * kMostHelpers);
  // By turns, reading first: it is the receiving thread's work, which also reads the stream.
  return {(spare + 1) / 2, spare / 2, cpus > kBusyThreads};
}

SeriesProducts::SeriesProducts(ProductOptions options)
    : options_(std::move(options)),
      helpers_(helpersFor(base::usableCpus())),
      parser_(kSliceEvents, helpers_.parse),
      slices_(kSlices, kSliceEvents) {
  if (helpers_.writer) writer_.emplace(base::Executor::Options{.capacity = 2 * kSlices, .threadName = "morv-writer"});
}

std::vector<ProductLine> SeriesProducts::start(const streamclient::SeriesSummary& series) {
  std::vector<ProductLine> out;
  if (open_) {  // a series left open by a second start
    streamclient::SeriesSummary left = series_;
    left.cutShort = true;
    left.problems.push_back("cut short: another series began");
    out = end(left);
  }
  if (!active()) return out;
  open_ = true;
  parsedAll_ = true;
  series_ = series;
  batches_ = events_ = 0;
  lastMillisecond_.reset();
  lines_.clear();
  parser_.startSeries();
  if (counting()) histograms_.startSeries();
  if (options_.live) options_.live->publishImage(nullptr, labels(), streamclient::Clock::now());
  if (!options_.outputRoot) return out;
  auto place = nexus::resolveOutputPath(*options_.outputRoot, series.filename, series.seriesID);
  if (!place) {
    lines_.push_back({fmt::format("series {} not written: {}", series.seriesID, place.error().text()), true});
    return out;
  }
  auto file = nexus::SeriesFile::create(place->folder, place->name,
                                        {series.seriesID, series.filename, series.exposureNanoseconds, nexus::utcNow(),
                                         options_.compression, options_.programVersion, helpers_.pack});
  if (!file) {
    lines_.push_back({fmt::format("series {} not written: {}", series.seriesID, file.error().text()), true});
    return out;
  }
  file_ = std::move(*file);
  place_ = std::move(*place);
  lastFlush_.reset();
  return out;
}

// A file that failed takes nothing more (each call gives its failure back at once) and names the
// failure when the series ends, closed as far as it was written.
void SeriesProducts::take(types::Columns& slice) {
  if (counting()) histograms_.add(slice);
  if (file_) (void)file_->append(slice);
}

// After each batch rather than each slice: a batch's slices come in a burst, and a copy of its
// first one would show most of the batch missing for as long as the next one takes.
void SeriesProducts::showLive() {
  if (!options_.live) return;
  const auto now = streamclient::Clock::now();
  if (!options_.live->imageDue(now)) return;
  // The events counted so far; events_ is the receiving thread's, and runs ahead.
  const pictures::Labels counted{series_.seriesID, static_cast<std::int64_t>(histograms_.events()),
                                 series_.exposureNanoseconds};
  options_.live->publishImage(std::make_shared<const pictures::Histograms>(histograms_), counted, now);
}

void SeriesProducts::flush(std::int64_t request, std::int64_t batches) {
  if (!file_ || request != flushRequests_.load()) return;
  // At most once a flush period: batches come more often than once a second at high rates, and
  // each flush writes the partial chunks and the file's metadata. The end writes the rest.
  const auto now = streamclient::Clock::now();
  if (lastFlush_ && now - *lastFlush_ < kFlushPeriod) return;
  lastFlush_ = now;
  (void)file_->flush(batches);
}

void SeriesProducts::post(types::Columns& slice) {
  events_ += static_cast<std::int64_t>(slice.size);
  if (slice.size > 0) lastMillisecond_ = slice.values[types::kMillisecond][slice.size - 1];
  if (!writer_) {
    take(slice);  // the parser goes on in the same buffer
    return;
  }
  // The parser goes on in an empty buffer; the full one travels to the writer and back.
  types::Columns full = slices_.take();
  std::swap(full, slice);
  writer_->post([this, full = std::move(full)]() mutable {
    take(full);
    slices_.give(std::move(full));
  });
}

void SeriesProducts::beginBatch() {
  if (open_) parser_.begin();
}

void SeriesProducts::batchPart(std::string_view part) {
  if (open_) parser_.feed(part, [this](types::Columns& slice) { post(slice); });
}

std::optional<std::string> SeriesProducts::endBatch(std::optional<std::int64_t> carried) {
  if (!open_) return std::nullopt;
  auto parsed = parser_.finish([this](types::Columns& slice) { post(slice); });
  ++batches_;
  const auto afterBatch = [this, request = ++flushRequests_, batches = batches_] {
    showLive();
    flush(request, batches);
  };
  if (writer_) {
    writer_->post(afterBatch);
  } else {
    afterBatch();
  }
  if (!parsed) {
    parsedAll_ = false;
    return fmt::format("events not read: {}", parsed.error().text());
  }
  if (carried && *parsed != *carried) {
    parsedAll_ = false;
    return fmt::format("{} events read of {} carried", *parsed, *carried);
  }
  return std::nullopt;
}

std::vector<ProductLine> SeriesProducts::end(const streamclient::SeriesSummary& done) {
  std::vector<ProductLine> out;
  const auto& series = series_;
  if (!open_) return out;
  open_ = false;
  if (writer_) writer_->drain();
  out.swap(lines_);
  if (file_) {
    const auto path = file_->path();
    const bool whole = done.complete() && parsedAll_;
    const auto outcome = streamclient::seriesOutcome(done, lastMillisecond_);
    auto s =
        file_->finish({batches_, nexus::utcNow(), whole, outcome.state, outcome.reason, done.seconds, done.account});
    file_.reset();
    if (place_) written_.seriesFiles += sizeIn(place_->folder, place_->name);
    place_.reset();
    if (s) {
      out.push_back(
          {fmt::format("series {} written: {}{}", series.seriesID, path.string(), whole ? "" : " (incomplete)"),
           false});
    } else {
      out.push_back(
          {fmt::format("series {} file {} left incomplete: {}", series.seriesID, path.string(), s.error().text()),
           true});
    }
  }
  if (options_.imageDir) {
    // Named when written: an image that appeared meanwhile is not replaced.
    const auto name = imageName(*options_.imageDir, series.filename, series.seriesID);
    const auto s = name ? pictures::writeImages(histograms_, *options_.imageDir, *name, labels())
                        : base::Result<std::vector<std::string>>(std::unexpected(name.error()));
    if (s) {
      for (const auto& path : *s) written_.images += sizeIn(*options_.imageDir, fs::path(path).filename().string());
      out.push_back({fmt::format("series {} images: {}", series.seriesID, fmt::join(*s, " ")), false});
    } else {
      out.push_back({fmt::format("series {} image not written: {}", series.seriesID, s.error().text()), true});
    }
  }
  // The image as it ended is the live view's now; the next series counts afresh.
  if (options_.live)
    options_.live->publishImage(std::make_shared<const pictures::Histograms>(std::move(histograms_)), labels(),
                                streamclient::Clock::now());
  return out;
}

}  // namespace receive
