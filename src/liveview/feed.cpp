#include "liveview/feed.h"

#include <utility>

namespace liveview {

void LiveFeed::publishStatus(LiveStatus status) {
  std::lock_guard lock(mutex_);
  std::swap(status_, status);
  // The old figures are freed outside the lock, as `status` goes.
}

LiveStatus LiveFeed::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void LiveFeed::publishTotals(const ReceiveTotals& totals) {
  std::lock_guard lock(mutex_);
  totals_ = totals;  // a few numbers: copied in place
}

ReceiveTotals LiveFeed::totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

namespace {

streamclient::Clock::rep ticks(streamclient::Clock::time_point t) { return t.time_since_epoch().count(); }
streamclient::Clock::time_point at(const std::atomic<streamclient::Clock::rep>& ticks) {
  return streamclient::Clock::time_point(streamclient::Clock::duration(ticks.load(std::memory_order_relaxed)));
}

}  // namespace

LiveFeed::LiveFeed(std::chrono::milliseconds imageInterval)
    : imageInterval_(imageInterval),
      lastAsked_(ticks(streamclient::Clock::time_point::min())),
      lastImage_(ticks(streamclient::Clock::time_point::min())) {}

bool LiveFeed::imageDue(streamclient::Clock::time_point now) const {
  const auto asked = at(lastAsked_);
  const auto copied = at(lastImage_);
  // Compared as differences only where both lie in range: min() stands for never.
  const bool looking = asked != streamclient::Clock::time_point::min() && now - asked < kViewerGone;
  return looking && (copied == streamclient::Clock::time_point::min() || now - copied >= imageInterval_);
}

void LiveFeed::publishImage(std::shared_ptr<const pictures::Histograms> image, const pictures::Labels& labels,
                            streamclient::Clock::time_point now) {
  // A new series' empty start is no copy: the first one after it is not held back.
  if (image) lastImage_.store(ticks(now), std::memory_order_relaxed);
  std::unique_lock lock(mutex_);
  std::swap(picture_.image, image);
  picture_.labels = labels;
  ++picture_.generation;
  lock.unlock();
  published_.notify_all();
  // `image` now holds the one replaced; a viewer may still draw from it.
}

LiveFeed::Picture LiveFeed::image(streamclient::Clock::time_point now) {
  lastAsked_.store(ticks(now), std::memory_order_relaxed);
  return peekImage();
}

LiveFeed::Picture LiveFeed::freshImage(std::chrono::milliseconds wait, streamclient::Clock::time_point now) {
  const auto asked = at(lastAsked_);
  const bool looked = asked != streamclient::Clock::time_point::min() && now - asked < kViewerGone;
  lastAsked_.store(ticks(now), std::memory_order_relaxed);
  std::unique_lock lock(mutex_);
  if (!looked && status_.state == SeriesState::kRunning) {
    const auto held = picture_.generation;
    published_.wait_for(lock, wait, [&] { return picture_.generation != held; });
  }
  return picture_;
}

LiveFeed::Picture LiveFeed::peekImage() const {
  std::lock_guard lock(mutex_);
  return picture_;
}

}  // namespace liveview
