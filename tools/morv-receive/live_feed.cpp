#include "morv-receive/live_feed.h"

#include <utility>

namespace receive {

void LiveFeed::publishStatus(LiveStatus status) {
  std::lock_guard lock(mutex_);
  std::swap(status_, status);
  // The old figures are freed outside the lock, as `status` goes.
}

LiveStatus LiveFeed::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool LiveFeed::imageDue(Clock::time_point now) const {
  return wanted_.load(std::memory_order_relaxed) &&
         now - Clock::time_point(Clock::duration(lastImage_.load(std::memory_order_relaxed))) >= imageInterval_;
}

void LiveFeed::publishImage(std::shared_ptr<const HitImage> image, const HitImage::Labels& labels,
                            Clock::time_point now) {
  lastImage_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  wanted_.store(false, std::memory_order_relaxed);
  std::unique_lock lock(mutex_);
  std::swap(picture_.image, image);
  picture_.labels = labels;
  ++picture_.generation;
  lock.unlock();
  // `image` now holds the one replaced; a viewer may still draw from it.
}

LiveFeed::Picture LiveFeed::image() {
  wanted_.store(true, std::memory_order_relaxed);
  return peekImage();
}

LiveFeed::Picture LiveFeed::peekImage() const {
  std::lock_guard lock(mutex_);
  return picture_;
}

}  // namespace receive
