#pragma once
// The hand-off between receiving and the live view. The receiving side never waits for a viewer:
// it publishes a copy of its figures, and now and then a copy of the image it counts, each by
// swapping it in under a lock held for nothing longer; viewers copy out under the same lock and
// draw from their copy on their own threads.
//
// The image is copied only while someone looks (a viewer asked since the last copy) and at most
// every `imageInterval`, so that counting at full speed pays for no copy nobody sees.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "morv-receive/hit_image.h"
#include "morv-receive/live_status.h"

namespace receive {

class LiveFeed {
 public:
  explicit LiveFeed(std::chrono::milliseconds imageInterval = std::chrono::milliseconds(250))
      : imageInterval_(imageInterval) {}

  // The receiving thread's figures.
  void publishStatus(LiveStatus status);
  LiveStatus status() const;

  // For the thread that counts the image: whether a copy is due now.
  bool imageDue(Clock::time_point now) const;
  // A copy of the image of series `labels.seriesID` (null: none counted yet), taken `now`.
  void publishImage(std::shared_ptr<const HitImage> image, const HitImage::Labels& labels, Clock::time_point now);

  struct Picture {
    std::shared_ptr<const HitImage> image;  // null before a series' first events
    HitImage::Labels labels;
    std::uint64_t generation = 0;  // one more with every image published
  };
  // The latest image, asking for a fresher one; `peekImage` asks for none.
  Picture image();
  Picture peekImage() const;

 private:
  const std::chrono::milliseconds imageInterval_;
  mutable std::mutex mutex_;  // guards status_ and picture_; never held while taking another lock
  LiveStatus status_;
  Picture picture_;
  // Set by a viewer, cleared by a copy: someone looks.
  std::atomic<bool> wanted_ = false;
  // When the last copy was taken; written by the thread that counts the image only.
  std::atomic<Clock::rep> lastImage_ = 0;
};

}  // namespace receive
