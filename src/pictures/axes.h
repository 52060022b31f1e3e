#pragma once
// Axes for the preview images: ticks at round values along a plot's edges, each with its value,
// and a title that says what is counted along the axis.

#include <cstdint>
#include <string>
#include <string_view>

#include "pictures/canvas.h"

namespace pictures {

// Where a plot lies on its canvas, in canvas pixels.
struct PlotRect {
  int left = 0, top = 0, width = 0, height = 0;
};

// The smallest of 1, 2 and 5 times a power of ten that cuts `range` into at most `ticks` steps.
double tickStep(double range, int ticks);
// A tick's value as shown: whole numbers without a fraction, others with as many decimals as
// `step` needs.
std::string tickLabel(double value, double step);

// Ticks below the plot for values 0 to `range` (left to right), labelled, with `title` under them.
void drawXAxis(Canvas& c, const PlotRect& plot, double range, std::string_view title, Rgb ink);
// Ticks left of the plot for values 0 to `range` (bottom to top), labelled, with `title` above.
void drawYAxis(Canvas& c, const PlotRect& plot, double range, std::string_view title, Rgb ink);

// Room that drawYAxis needs left of the plot, and drawXAxis below it.
inline constexpr int kYAxisRoom = 90;
inline constexpr int kXAxisRoom = 52;

}  // namespace pictures
