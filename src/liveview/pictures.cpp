#include "liveview/pictures.h"

#include "pictures/drawing.h"

namespace liveview {

pictures::Canvas LivePictures::drawHits(const LiveFeed::Picture& picture) {
  if (!picture.image) return pictures::emptyHitCanvas(picture.labels, "NO EVENTS YET");
  if (auto canvas = pictures::hitCanvas(*picture.image, picture.labels, kLiveSide)) return std::move(*canvas);
  return pictures::emptyHitCanvas(picture.labels, picture.labels.events > 0 ? "NO X AND Y" : "NO EVENTS");
}

pictures::Canvas LivePictures::drawTime(const LiveFeed::Picture& picture) {
  if (!picture.image) return pictures::timeCanvas(pictures::Histograms(), picture.labels);
  return pictures::timeCanvas(*picture.image, picture.labels);
}

std::int64_t LivePictures::draws() const {
  std::lock_guard lock(mutex_);
  return draws_;
}

base::Result<std::shared_ptr<const std::string>> LivePictures::get(Drawn& drawn, Draw draw) {
  std::lock_guard lock(mutex_);
  const auto now = streamclient::Clock::now();
  if (drawn.png && now - drawn.at < redrawInterval_) return drawn.png;
  auto picture = feed_.image();
  if (drawn.png && picture.generation == drawn.generation) return drawn.png;
  auto png = draw(picture).encodePng();
  if (!png) return std::unexpected(png.error());
  drawn = {std::make_shared<const std::string>(std::move(*png)), picture.generation, now};
  ++draws_;
  return drawn.png;
}

}  // namespace liveview
