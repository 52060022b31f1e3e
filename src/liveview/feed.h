#pragma once
// The hand-off between receiving and the live view. The receiving side never waits for a viewer:
// it publishes a copy of its figures, and now and then a copy of the image it counts, each by
// swapping it in under a lock held for nothing longer; viewers copy out under the same lock and
// draw from their copy on their own threads. The totals since the start (totals.h), for
// /metrics, are published and copied out the same way.
//
// The image is copied only while someone looks (a viewer asked within the last kViewerGone) and
// at most every `imageInterval`, so that counting at full speed pays for no copy nobody sees, and
// a viewer that asks once a second gets a copy no older than the interval. A viewer who comes
// (or comes back) after nobody looked would find a copy taken long ago, or none: while the series
// runs, freshImage waits, a bounded time, for the copy that its asking brings.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "liveview/status.h"
#include "liveview/totals.h"
#include "pictures/histograms.h"
#include "pictures/labels.h"

namespace liveview {

class LiveFeed {
 public:
  static constexpr auto kViewerGone = std::chrono::seconds(3);

  explicit LiveFeed(std::chrono::milliseconds imageInterval = std::chrono::milliseconds(500));

  // The receiving thread's figures.
  void publishStatus(LiveStatus status);
  LiveStatus status() const;
  // The receiving thread's totals since the start.
  void publishTotals(const ReceiveTotals& totals);
  ReceiveTotals totals() const;

  // For the thread that counts the image: whether a copy is due now.
  bool imageDue(streamclient::Clock::time_point now) const;
  // A copy of the image of series `labels.seriesID` (null: none counted yet), taken `now`.
  void publishImage(std::shared_ptr<const pictures::Histograms> image, const pictures::Labels& labels,
                    streamclient::Clock::time_point now);

  struct Picture {
    std::shared_ptr<const pictures::Histograms> image;  // null before a series' first events
    pictures::Labels labels;
    std::uint64_t generation = 0;  // one more with every image published
  };
  // The latest image, asking for fresh ones from `now` on; `peekImage` asks for none.
  Picture image(streamclient::Clock::time_point now = streamclient::Clock::now());
  Picture peekImage() const;
  // As image(), for a viewer who may be the first to look for kViewerGone: then, while the
  // series runs, the copy held was taken while nobody looked, and this waits up to `wait` for the
  // one taken after the counting thread's next batch.
  Picture freshImage(std::chrono::milliseconds wait, streamclient::Clock::time_point now = streamclient::Clock::now());

 private:
  const std::chrono::milliseconds imageInterval_;
  mutable std::mutex mutex_;           // guards status_, totals_ and picture_; never held while taking another lock
  std::condition_variable published_;  // a new picture_
  LiveStatus status_;
  ReceiveTotals totals_;
  Picture picture_;
  // When a viewer last asked, and when the last copy was taken (by the thread that counts the
  // image only); as counts of the clock's ticks, so that they are lock-free.
  std::atomic<streamclient::Clock::rep> lastAsked_;
  std::atomic<streamclient::Clock::rep> lastImage_;
};

}  // namespace liveview
