#pragma once
// The live view's PNG images, drawn on the viewers' threads from the feed's latest copy of the
// image. However many viewers ask, each picture is drawn at most once per `redrawInterval`, and
// never twice from the same copy; in between the one drawn last is served. The first viewer to
// look in a while waits (kFreshWait at most) for a copy counted up to the series' latest batch.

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
// How long a viewer who comes while nobody looked waits for a fresh copy of the image: batches
// come several times a second while a series runs, a stalled one is shown as it was.
inline constexpr std::chrono::milliseconds kFreshWait{1500};

class LivePictures {
 public:
  explicit LivePictures(LiveFeed& feed, std::chrono::milliseconds redrawInterval = std::chrono::milliseconds(250))
      : feed_(feed), redrawInterval_(redrawInterval) {}

  // The hit image, the t spectrum and the events per millisecond, as PNG files.
  base::Result<std::shared_ptr<const std::string>> hits() { return get(hits_, &drawHits); }
  base::Result<std::shared_ptr<const std::string>> spectrum() { return get(spectrum_, &drawSpectrum); }
  base::Result<std::shared_ptr<const std::string>> time() { return get(time_, &drawTime); }

  // Pictures drawn so far: what the bound on drawing leaves of the viewers' requests.
  std::int64_t draws() const;

 private:
  struct Drawn {
    std::shared_ptr<const std::string> png;
    std::uint64_t generation = 0;
    streamclient::Clock::time_point at{};
  };
  using Draw = base::Result<pictures::Canvas> (*)(const LiveFeed::Picture&);
  static base::Result<pictures::Canvas> drawHits(const LiveFeed::Picture& picture);
  static base::Result<pictures::Canvas> drawSpectrum(const LiveFeed::Picture& picture);
  static base::Result<pictures::Canvas> drawTime(const LiveFeed::Picture& picture);
  base::Result<std::shared_ptr<const std::string>> get(Drawn& drawn, Draw draw);

  LiveFeed& feed_;
  const std::chrono::milliseconds redrawInterval_;
  // Guards hits_, spectrum_, time_ and draws_, and is held while drawing: viewers that ask meanwhile wait
  // for the picture instead of drawing it again. The feed's lock is taken inside it, never the
  // other way round.
  mutable std::mutex mutex_;
  Drawn hits_, spectrum_, time_;
  std::int64_t draws_ = 0;
};

}  // namespace liveview
