/*
 * Turns the feed's latest image into PNG files and keeps the last one of each kind. The three draw
 * functions differ only in the canvas they make; get() decides whether to draw at all, encodes the
 * result and stores it for the next viewer.
 */
#include "liveview/pictures.h"

#include "pictures/drawing.h"

namespace liveview {

base::Result<pictures::Canvas> LivePictures::drawHits(const LiveFeed::Picture& picture) {
  if (!picture.image) return pictures::emptyHitCanvas(picture.labels, "No events yet");
  auto drawn = pictures::hitCanvas(*picture.image, picture.labels, kLiveSide);
  if (!drawn) return std::unexpected(drawn.error());
  // A drawing without an error can still hold no canvas; the empty one below then says why.
  if (std::optional<pictures::Canvas>& canvas = *drawn; canvas.has_value()) return std::move(*canvas);
  return pictures::emptyHitCanvas(picture.labels,
                                  picture.labels.events > 0 ? "The events carry no x and y" : "No events");
}

base::Result<pictures::Canvas> LivePictures::drawSpectrum(const LiveFeed::Picture& picture) {
  return pictures::spectrumCanvas(picture.image ? *picture.image : pictures::Histograms(), picture.labels,
                                  pictures::kLivePlot);
}

base::Result<pictures::Canvas> LivePictures::drawTime(const LiveFeed::Picture& picture) {
  return pictures::timeCanvas(picture.image ? *picture.image : pictures::Histograms(), picture.labels,
                              pictures::kLivePlot);
}

std::int64_t LivePictures::draws() const {
  std::lock_guard lock(mutex_);
  return draws_;
}

base::Result<std::shared_ptr<const std::string>> LivePictures::get(Drawn& drawn, Draw draw) {
  std::lock_guard lock(mutex_);
  // Taken before the wait for a copy, so that wait counts towards the interval.
  const auto now = streamclient::Clock::now();
  if (drawn.png && now - drawn.at < redrawInterval_) return drawn.png;
  auto picture = feed_.freshImage(kFreshWait);
  // `at` keeps its old time here, so the next viewer asks the feed again at once.
  if (drawn.png && picture.generation == drawn.generation) return drawn.png;
  auto canvas = draw(picture);
  if (!canvas) return std::unexpected(canvas.error());
  auto png = canvas->encodePng();
  if (!png) return std::unexpected(png.error());
  // Reached only on success: after an error the old entry stays and the next request tries again.
  drawn = {std::make_shared<const std::string>(std::move(*png)), picture.generation, now};
  ++draws_;
  return drawn.png;
}

}  // namespace liveview
