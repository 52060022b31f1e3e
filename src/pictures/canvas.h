#pragma once
// A small RGB drawing surface for the preview images: filled rectangles, text in a built-in
// 5 x 7 pixel font, a colour scale, and writing as PNG through libpng.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/held_folder.h"

namespace pictures {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

class Canvas {
 public:
  Canvas(int width, int height, Rgb background);

  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const { return pixels_[index(x, y)]; }
  void set(int x, int y, Rgb c) {
    if (x >= 0 && y >= 0 && x < width_ && y < height_) pixels_[index(x, y)] = c;
  }
  void fill(int x, int y, int w, int h, Rgb c);
  // Text from its top-left corner, each font pixel drawn as `scale` x `scale`. Letters are shown
  // in capitals; characters the font lacks as a box.
  void text(int x, int y, std::string_view s, Rgb c, int scale = 2);
  static int textWidth(std::string_view s, int scale = 2) { return static_cast<int>(s.size()) * 6 * scale; }

  // Writes the image as `name` in `dir` by way of a temporary file beside it, so a reader never
  // sees half an image; an earlier file (or link) of that name is replaced, never written through.
  base::Status writePng(const base::HeldFolder& dir, const std::string& name) const;
  // The image as the bytes of a PNG file.
  base::Result<std::string> encodePng() const;

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x);
  }
  int width_;
  int height_;
  std::vector<Rgb> pixels_;
};

// A perceptually even colour scale from dark violet (0) to yellow (1).
Rgb scaleColour(double v);

}  // namespace pictures
