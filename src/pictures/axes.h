#pragma once
// Axes for the preview images: ticks at round values along a plot's edges, each with its value,
// shorter ticks between them, and a title that says what is counted along the axis (the y title
// turned to run up the plot's side).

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
// The steps between two labelled ticks that get a tick of their own: fifths of a step of 1 or 5,
// quarters of a step of 2.
double minorStep(double step);
// A tick's value as shown: whole numbers without a fraction, others with as many decimals as
// `step` needs; values of ten million and more, and all of an axis whose steps reach a million,
// as "2e+18".
std::string tickLabel(double value, double step);

// Text sizes of the pictures, in pixels.
inline constexpr double kLabelSize = 13;
inline constexpr double kTitleSize = 15;

// Ticks below the plot for values 0 to `range` (left to right), labelled, with `title` under them.
void drawXAxis(Canvas& c, const PlotRect& plot, double range, std::string_view title, Rgb ink);
// Ticks left of the plot for values 0 to `range` (bottom to top), labelled, with `title` turned
// to read upwards along the plot's left side.
void drawYAxis(Canvas& c, const PlotRect& plot, double range, std::string_view title, Rgb ink);

// Room that drawYAxis needs left of the plot, and drawXAxis below it.
inline constexpr int kYAxisRoom = 84;
inline constexpr int kXAxisRoom = 48;
// Ticks' lengths: labelled ones, and the shorter ones between.
inline constexpr int kTick = 6;
inline constexpr int kMinorTick = 3;

}  // namespace pictures
