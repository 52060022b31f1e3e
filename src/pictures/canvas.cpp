/*
 * Draws pictures into an image held in memory and hands it out as a PNG, to a file or as bytes. A
 * font face is read first and shared; a canvas then ties an image surface to a drawing context
 * that writes with it. Pixels are reached in two ways: lines, areas and text go through the
 * context, while fill, at and rgbRows touch the surface's memory. Direct access therefore flushes
 * the surface first, and a direct write marks what it changed. Both PNG writers take their pixels
 * from rgbRows.
 */
#include "pictures/canvas.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/errno_text.h"

namespace pictures {
namespace {

// One FreeType library for every face: faces are read once and shared, and Cairo locks a face
// while it renders from it.
FT_Library freetype() {
  // Built once, at the first call, even when threads race for it. A failed start stays null until
  // the process ends, so load checks for null before it opens a face.
  static FT_Library library = [] {
    FT_Library l = nullptr;
    return FT_Init_FreeType(&l) == 0 ? l : nullptr;
  }();
  return library;
}
std::mutex freetypeMutex;  // FT_New_Face and FT_Done_Face on the shared library

// Cairo tells attached data apart by this object's address; its content plays no part.
const cairo_user_data_key_t kFaceKey{};

// Cairo calls this when its face is finally destroyed, on whichever thread that happens, so it
// takes the lock itself. A caller must not already hold it.
void doneFace(void* face) {
  std::lock_guard lock(freetypeMutex);
  FT_Done_Face(static_cast<FT_Face>(face));
}

// Cairo's RGB24 layout: a 32-bit word in the machine's byte order, red in bits 16 to 23, the top
// byte unused. {94, 201, 98} becomes 0x5EC962.
std::uint32_t pixel(Rgb c) { return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | std::uint32_t{c.b}; }

}  // namespace

base::Result<FontFace> FontFace::load(std::string_view path) {
  const std::string file(path);
  auto missing = [&](std::string_view why) {
    return base::fail(
        fmt::format("cannot load the pictures' font {}: {} (Debian's fonts-dejavu-core installs it)", file, why));
  };
  // Asked first because errno gives the system's reason, which FreeType's refusal below would not.
  if (::access(file.c_str(), R_OK) != 0) return missing(base::errnoText(errno));
  FT_Face face = nullptr;
  {
    // Held for this block alone: doneFace, which may be called further down, locks the same
    // non-recursive mutex and would deadlock.
    std::lock_guard lock(freetypeMutex);
    if (freetype() == nullptr) return missing("FreeType did not start");
    if (FT_New_Face(freetype(), file.c_str(), 0, &face) != 0) return missing("not a font FreeType reads");
  }
  cairo_font_face_t* cairoFace = cairo_ft_font_face_create_for_ft_face(face, 0);
  // The FreeType face goes with the last reference to Cairo's.
  if (cairo_font_face_set_user_data(cairoFace, &kFaceKey, face, doneFace) != CAIRO_STATUS_SUCCESS) {
    // Cairo has not taken over the FreeType face when attaching fails, so both are released by
    // hand, Cairo's first because it refers to the other.
    cairo_font_face_destroy(cairoFace);
    doneFace(face);
    return missing("Cairo cannot take it");
  }
  FontFace font;
  font.face_ = std::shared_ptr<cairo_font_face_t>(cairoFace, cairo_font_face_destroy);
  return font;
}

const base::Result<FontFace>& pinnedFont() {
  // A failure is kept too: a font installed afterwards is not noticed until the process restarts.
  static const base::Result<FontFace> font = FontFace::load(kFontPath);
  return font;
}

void Canvas::FreeSurface::operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
void Canvas::FreeContext::operator()(cairo_t* c) const { cairo_destroy(c); }

base::Result<Canvas> Canvas::create(int width, int height, Rgb background) {
  const auto& font = pinnedFont();
  if (!font) return std::unexpected(font.error());
  return create(width, height, background, *font);
}

// Sizes below 1 are raised to 1, so that a canvas has at least one pixel.
base::Result<Canvas> Canvas::create(int width, int height, Rgb background, FontFace font) {
  std::unique_ptr<cairo_surface_t, FreeSurface> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1)));
  // Cairo reports failure through an object in an error state rather than a null pointer, hence
  // the status checks here and on the context.
  if (const auto s = cairo_surface_status(surface.get()); s != CAIRO_STATUS_SUCCESS) {
    return base::fail(fmt::format("cannot make a {} x {} picture: {}", width, height, cairo_status_to_string(s)));
  }
  std::unique_ptr<cairo_t, FreeContext> context(cairo_create(surface.get()));
  if (const auto s = cairo_status(context.get()); s != CAIRO_STATUS_SUCCESS) {
    return base::fail(fmt::format("cannot draw a picture: {}", cairo_status_to_string(s)));
  }
  cairo_t* cr = context.get();
  cairo_set_font_face(cr, font.get());
  // Grey anti-aliasing without hinting: the same pixels wherever the same font file is drawn.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  Canvas canvas(std::max(width, 1), std::max(height, 1), std::move(surface), std::move(context), std::move(font));
  canvas.fill(0, 0, canvas.width_, canvas.height_, background);
  return canvas;
}

// Outside the canvas the answer is black, the default Rgb, which cannot be told from a black
// pixel.
Rgb Canvas::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  cairo_surface_flush(surface_.get());
  const unsigned char* data = cairo_image_surface_get_data(surface_.get());
  const int stride = cairo_image_surface_get_stride(surface_.get());
  std::uint32_t p = 0;
  std::memcpy(&p, data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4, sizeof p);
  return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
}

// Clips by comparing edges: x = -3 with w = 5 fills columns 0 and 1. A rectangle wholly outside,
// or with no positive width or height, draws nothing.
void Canvas::fill(int x, int y, int w, int h, Rgb c) {
  const int x0 = std::max(x, 0), x1 = std::min(x + w, width_);
  const int y0 = std::max(y, 0), y1 = std::min(y + h, height_);
  if (x0 >= x1 || y0 >= y1) return;
  // Straight into the pixels: the hit image fills a rectangle for each of up to a million bins.
  cairo_surface_flush(surface_.get());
  unsigned char* data = cairo_image_surface_get_data(surface_.get());
  const int stride = cairo_image_surface_get_stride(surface_.get());
  const std::uint32_t p = pixel(c);
  for (int j = y0; j < y1; ++j) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(j) * stride);
    std::fill(row + x0, row + x1, p);
  }
  // Cairo must be told of pixels changed behind its back before it draws on the surface again.
  cairo_surface_mark_dirty_rectangle(surface_.get(), x0, y0, x1 - x0, y1 - y0);
}

void Canvas::setColour(Rgb c) { cairo_set_source_rgb(cairo_.get(), c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void Canvas::line(std::span<const Point> points, Rgb c, double lineWidth) {
  if (points.size() < 2) return;
  cairo_t* cr = cairo_.get();
  // Drops a current point left by text(), since cairo_restore does not bring back the path.
  cairo_new_path(cr);
  cairo_move_to(cr, points[0].x, points[0].y);
  for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
  setColour(c);
  cairo_set_line_width(cr, lineWidth);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

// Closes the outline by dropping to `base` at both ends: points (10, 5) and (20, 3) with base 30
// give the corners (10, 30), (10, 5), (20, 3), (20, 30).
void Canvas::area(std::span<const Point> points, double base, Rgb c) {
  if (points.size() < 2) return;
  cairo_t* cr = cairo_.get();
  cairo_new_path(cr);
  cairo_move_to(cr, points.front().x, base);
  for (const auto& p : points) cairo_line_to(cr, p.x, p.y);
  cairo_line_to(cr, points.back().x, base);
  cairo_close_path(cr);
  setColour(c);
  cairo_fill(cr);
}

// Measures the advance, not the ink, so spaces at the ends count. It changes the context's font
// size although const; text() sets its own size each time.
double Canvas::textWidth(std::string_view s, double size) const {
  cairo_t* cr = cairo_.get();
  cairo_set_font_size(cr, size);
  const std::string text(s);
  cairo_text_extents_t extents{};
  cairo_text_extents(cr, text.c_str(), &extents);
  return extents.x_advance;
}

void Canvas::text(double x, double y, std::string_view s, Rgb c, const TextStyle& style) {
  cairo_t* cr = cairo_.get();
  cairo_set_font_size(cr, style.size);
  const std::string text(s);
  cairo_text_extents_t extents{};
  cairo_text_extents(cr, text.c_str(), &extents);
  cairo_font_extents_t font{};
  cairo_font_extents(cr, &font);
  // The capitals' height of DejaVu Sans, as a share of the size: text "at its top" lines up
  // with a tick or an edge by its capitals, whatever its letters.
  const double capitals = 0.73 * style.size;
  // How far the text's start lies before the point: a centred text 60 pixels long starts 30 before
  // it.
  const double along = style.along == Align::kStart    ? 0
                       : style.along == Align::kCentre ? extents.x_advance / 2
                                                       : extents.x_advance;
  // How far the baseline lies below the point: at size 20, 14.6 pixels for kStart, 7.3 for kCentre
  // and none for kEnd.
  const double across = style.across == Align::kStart ? capitals : style.across == Align::kCentre ? capitals / 2 : 0;
  // The shift and turn must not outlast this call. Moving the origin before rotating makes the
  // text turn about (x, y); turned, `along` runs up the screen and `across` to the right.
  cairo_save(cr);
  cairo_translate(cr, x, y);
  if (style.upwards) cairo_rotate(cr, -M_PI / 2);
  cairo_move_to(cr, -along, across);
  setColour(c);
  cairo_show_text(cr, text.c_str());
  cairo_restore(cr);
}

base::Status Canvas::writePng(const base::HeldFolder& dir, const std::string& name) const {
  const auto path = dir.path / name;
  // Made new (never through a link or over a file) in the folder held, and renamed over `name`
  // there: nothing is resolved by path, so a folder swapped for a link meanwhile is not followed.
  const std::string temporary = fmt::format("{}.{}.tmp", name, ::getpid());
  // O_EXCL also fails on a leftover of the same name. That file is not this call's, so it is left
  // in place.
  base::UniqueFd fd(
      ::openat(dir.fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    return base::fail(fmt::format("cannot create {}: {}", (dir.path / temporary).string(), base::errnoText(errno)));
  }
  auto removeTemporary = [&] { (void)::unlinkat(dir.fd.get(), temporary.c_str(), 0); };
  std::FILE* f = ::fdopen(fd.get(), "wb");
  if (f == nullptr) {
    // Saved before unlinkat can overwrite errno.
    const int error = errno;
    removeTemporary();
    return base::fail(fmt::format("cannot write {}: {}", path.string(), base::errnoText(error)));
  }
  (void)fd.release();  // the stream's now
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width_);
  image.height = static_cast<png_uint_32>(height_);
  image.format = PNG_FORMAT_RGB;
  const std::string rows = rgbRows();
  errno = 0;
  // A row stride of 0 means rows packed without padding, as rgbRows makes them.
  const int ok = png_image_write_to_stdio(&image, f, 0, rows.data(), 0, nullptr);
  const int writeError = errno;
  // Closed even after a failed write, to free the stream; buffered bytes may fail only here, so
  // the rename waits for its success.
  const bool closed = std::fclose(f) == 0;
  // The system's reason (a full disk) rather than the library's "write error".
  const int error = ok == 0 ? writeError : errno;
  if (ok == 0 || !closed) {
    removeTemporary();
    return base::fail(
        fmt::format("cannot write {}: {}", path.string(),
                    error != 0 ? base::errnoText(error).c_str() : (ok == 0 ? image.message : "close failed")));
  }
  if (::renameat(dir.fd.get(), temporary.c_str(), dir.fd.get(), name.c_str()) != 0) {
    const int renameError = errno;
    removeTemporary();
    return base::fail(fmt::format("cannot write {}: {}", path.string(), base::errnoText(renameError)));
  }
  return {};
}

base::Result<std::string> Canvas::encodePng() const {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width_);
  image.height = static_cast<png_uint_32>(height_);
  image.format = PNG_FORMAT_RGB;
  // Shown once and replaced a moment later: speed over size (zlib's fastest level, no filters).
  image.flags = PNG_IMAGE_FLAG_FAST;
  // Room for the worst case, so that the image is compressed once.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  // `size` goes in as the buffer's capacity and comes back as the bytes written, to which the
  // string is then cut.
  std::string bytes(size, '\0');
  const std::string rows = rgbRows();
  if (png_image_write_to_memory(&image, bytes.data(), &size, 0, rows.data(), 0, nullptr) == 0) {
    return base::fail(fmt::format("cannot encode a PNG: {}", image.message));
  }
  bytes.resize(size);
  return bytes;
}

// Leaves out Cairo's unused byte and any padding at a row's end: 2 x 2 pixels give 12 bytes.
// Shifting whole words keeps the order red, green, blue on any byte order.
std::string Canvas::rgbRows() const {
  cairo_surface_flush(surface_.get());
  const unsigned char* data = cairo_image_surface_get_data(surface_.get());
  const int stride = cairo_image_surface_get_stride(surface_.get());
  std::string rows(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3, '\0');
  char* out = rows.data();
  for (int y = 0; y < height_; ++y) {
    const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width_; ++x) {
      std::uint32_t p = 0;
      std::memcpy(&p, row + static_cast<std::ptrdiff_t>(x) * 4, sizeof p);
      *out++ = static_cast<char>(p >> 16);
      *out++ = static_cast<char>(p >> 8);
      *out++ = static_cast<char>(p);
    }
  }
  return rows;
}

Rgb scaleColour(double v) {
  // Five stops of the viridis scale, linearly between them.
  static constexpr std::array<std::array<double, 3>, 5> kStops = {
      {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}}};
  v = std::clamp(v, 0.0, 1.0) * 4;
  // Capped at 3 so that v = 1 gives i = 3 and f = 1, the last stop exactly, instead of reading
  // past the table. For 0.6, v becomes 2.4, i is 2 and f 0.4, giving {57, 167, 123}.
  const auto i = std::min(static_cast<std::size_t>(v), std::size_t{3});
  const double f = v - static_cast<double>(i);
  auto mix = [&](std::size_t k) {
    return static_cast<std::uint8_t>(std::lround(kStops[i][k] + (kStops[i + 1][k] - kStops[i][k]) * f));
  };
  return {mix(0), mix(1), mix(2)};
}

}  // namespace pictures
