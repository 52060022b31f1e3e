#pragma once
// The drawing surface of the preview images: a Cairo image surface with its context, text in one
// font file that the package depends on (DejaVu Sans, through Cairo's FreeType backend, so that
// the pictures come out alike on every machine), and writing as PNG through libpng.
//
// Pixels are addressed as on the screen: (0, 0) is the top-left corner. Rectangles filled with
// fill() land on whole pixels exactly; text and lines are anti-aliased.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/held_folder.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_font_face cairo_font_face_t;

namespace pictures {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// The font every picture is drawn with, from Debian's fonts-dejavu-core.
inline constexpr std::string_view kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A font face read from a font file, shared by the canvases that draw with it.
class FontFace {
 public:
  // Fails, naming the file and the package that brings it, where it is missing or not a font.
  static base::Result<FontFace> load(std::string_view path);
  cairo_font_face_t* get() const { return face_.get(); }

 private:
  std::shared_ptr<cairo_font_face_t> face_;
};

// kFontPath, loaded at its first use and kept until the process ends; the same error every time
// where it cannot be loaded.
const base::Result<FontFace>& pinnedFont();

enum class Align { kStart, kCentre, kEnd };

struct TextStyle {
  double size = 14;  // pixels from the font's baseline to the line above
  // Along the text: where its start, centre or end lies on the point given.
  Align along = Align::kStart;
  // Across the text: its top (the capitals' height), middle or baseline on the point given.
  Align across = Align::kStart;
  bool upwards = false;  // turned a quarter anticlockwise, to read from the bottom up
};

struct Point {
  double x = 0, y = 0;
};

class Canvas {
 public:
  // A canvas filled with `background`, writing with the pinned font; fails where the font cannot
  // be loaded or the surface not made.
  static base::Result<Canvas> create(int width, int height, Rgb background);
  static base::Result<Canvas> create(int width, int height, Rgb background, FontFace font);

  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;
  // Whole pixels from (x, y), `w` wide and `h` high, clipped to the canvas.
  void fill(int x, int y, int w, int h, Rgb c);
  // Straight segments through `points`, `lineWidth` pixels wide.
  void line(std::span<const Point> points, Rgb c, double lineWidth = 1.5);
  // The area between the segments through `points` and the level `base`, filled.
  void area(std::span<const Point> points, double base, Rgb c);
  void text(double x, double y, std::string_view s, Rgb c, const TextStyle& style = {});
  double textWidth(std::string_view s, double size = TextStyle{}.size) const;

  // Writes the image as `name` in `dir` by way of a temporary file beside it, so a reader never
  // sees half an image; an earlier file (or link) of that name is replaced, never written through.
  base::Status writePng(const base::HeldFolder& dir, const std::string& name) const;
  // The image as the bytes of a PNG file.
  base::Result<std::string> encodePng() const;

 private:
  struct FreeSurface {
    void operator()(cairo_surface_t* s) const;
  };
  struct FreeContext {
    void operator()(cairo_t* c) const;
  };
  Canvas(int width, int height, std::unique_ptr<cairo_surface_t, FreeSurface> surface,
         std::unique_ptr<cairo_t, FreeContext> context, FontFace font)
      : width_(width),
        height_(height),
        surface_(std::move(surface)),
        cairo_(std::move(context)),
        font_(std::move(font)) {}
  // The pixels as RGB rows, the form libpng takes.
  std::string rgbRows() const;
  void setColour(Rgb c);

  int width_;
  int height_;
  std::unique_ptr<cairo_surface_t, FreeSurface> surface_;
  std::unique_ptr<cairo_t, FreeContext> cairo_;  // draws on surface_, and goes first
  FontFace font_;
};

// A perceptually even colour scale from dark violet (0) to yellow (1).
Rgb scaleColour(double v);

}  // namespace pictures
