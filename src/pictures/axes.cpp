#include "pictures/axes.h"

#include <fmt/format.h>

#include <cmath>

namespace pictures {
namespace {

// Labelled ticks stay far enough apart for labels of five or six digits.
constexpr int kTickSpacing = 80;

// The mantissa of a step (1, 2 or 5).
double mantissa(double step) { return step / std::pow(10.0, std::floor(std::log10(step) + 1e-9)); }

// Calls `at(value, major)` for each tick from 0 to `range`.
template <class At>
void eachTick(double range, double step, At at) {
  const double minor = minorStep(step);
  const auto perStep = static_cast<int>(std::lround(step / minor));
  for (int i = 0;; ++i) {
    const double v = i * minor;
    if (v > range * (1 + 1e-9)) break;
    at(v, i % perStep == 0);
  }
}

}  // namespace

double tickStep(double range, int ticks) {
  if (!(range > 0) || ticks < 1) return 1;
  const double rough = range / ticks;
  const double decade = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    // A little slack, so that a range of exactly 1000 in 5 ticks takes 200 and not 500.
    if (m * decade * (1 + 1e-9) >= rough) return m * decade;
  }
  return 10 * decade;
}

double minorStep(double step) { return std::lround(mantissa(step)) == 2 ? step / 4 : step / 5; }

std::string tickLabel(double value, double step) {
  // Twenty digits would not fit between two ticks; every label of such an axis in one form.
  if (value >= 1e7 || step >= 1e6) return value == 0 ? "0" : fmt::format("{:.3g}", value);
  if (step >= 1) return fmt::format("{:.0f}", value);
  const int decimals = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  return fmt::format("{:.{}f}", value, decimals);
}

void drawXAxis(Canvas& c, const PlotRect& plot, double range, std::string_view title, Rgb ink) {
  const double step = tickStep(range, std::max(1, plot.width / kTickSpacing));
  const int y = plot.top + plot.height;
  eachTick(range, step, [&](double v, bool major) {
    const int x = plot.left + static_cast<int>(std::lround(v / range * (plot.width - 1)));
    c.fill(x, y, 1, major ? kTick : kMinorTick, ink);
    if (major) {
      c.text(x + 0.5, y + kTick + 4, tickLabel(v, step), ink,
             {.size = kLabelSize, .along = Align::kCentre, .across = Align::kStart});
    }
  });
  c.text(plot.left + plot.width / 2.0, y + kTick + 24, title, ink,
         {.size = kTitleSize, .along = Align::kCentre, .across = Align::kStart});
}

void drawYAxis(Canvas& c, const PlotRect& plot, double range, std::string_view title, Rgb ink) {
  const double step = tickStep(range, std::max(1, plot.height / (kTickSpacing / 2)));
  const int bottom = plot.top + plot.height - 1;
  eachTick(range, step, [&](double v, bool major) {
    const int y = bottom - static_cast<int>(std::lround(v / range * (plot.height - 1)));
    const int length = major ? kTick : kMinorTick;
    c.fill(plot.left - length, y, length, 1, ink);
    if (major) {
      c.text(plot.left - kTick - 4, y + 0.5, tickLabel(v, step), ink,
             {.size = kLabelSize, .along = Align::kEnd, .across = Align::kCentre});
    }
  });
  // Up the plot's left side, centred on it, left of the longest labels.
  c.text(plot.left - kYAxisRoom + 8, plot.top + plot.height / 2.0, title, ink,
         {.size = kTitleSize, .along = Align::kCentre, .across = Align::kStart, .upwards = true});
}

}  // namespace pictures
