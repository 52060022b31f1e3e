#pragma once
// The live view's PNG images, drawn on the viewers' threads from the feed's latest copy of the
// image. However many viewers ask, each picture is drawn at most once per `redrawInterval`, and
// never twice from the same copy; in between the one drawn last is served.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "liveview/feed.h"
#include "pictures/canvas.h"

namespace liveview {

// The live hit image shows at most this many bins along each axis: a quarter of the file's
// pixels to draw and compress, at the size the page shows it anyway.
inline constexpr int kLiveSide = 512;

class LivePictures {
 public:
  explicit LivePictures(LiveFeed& feed, std::chrono::milliseconds redrawInterval = std::chrono::milliseconds(250))
      : feed_(feed), redrawInterval_(redrawInterval) {}

  // The hit image, and the events per millisecond, as PNG files.
  base::Result<std::shared_ptr<const std::string>> hits() { return get(hits_, &drawHits); }
  base::Result<std::shared_ptr<const std::string>> time() { return get(time_, &drawTime); }

  // Pictures drawn so far: what the bound on drawing leaves of the viewers' requests.
  std::int64_t draws() const;

 private:
  struct Drawn {
    std::shared_ptr<const std::string> png;
    std::uint64_t generation = 0;
    streamclient::Clock::time_point at{};
  };
  using Draw = pictures::Canvas (*)(const LiveFeed::Picture&);
  static pictures::Canvas drawHits(const LiveFeed::Picture& picture);
  static pictures::Canvas drawTime(const LiveFeed::Picture& picture);
  base::Result<std::shared_ptr<const std::string>> get(Drawn& drawn, Draw draw);

  LiveFeed& feed_;
  const std::chrono::milliseconds redrawInterval_;
  // Guards hits_, time_ and draws_, and is held while drawing: viewers that ask meanwhile wait
  // for the picture instead of drawing it again. The feed's lock is taken inside it, never the
  // other way round.
  mutable std::mutex mutex_;
  Drawn hits_, time_;
  std::int64_t draws_ = 0;
};

}  // namespace liveview
