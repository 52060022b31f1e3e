#include "pictures/axes.h"

#include <fmt/format.h>

#include <cmath>

namespace pictures {
namespace {

constexpr int kTick = 6;
// Ticks stay far enough apart for labels of five or six digits.
constexpr int kTickSpacing = 90;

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

std::string tickLabel(double value, double step) {
  if (value >= 1e7) {
    // "2E18": the font has no plus sign, and twenty digits would not fit between two ticks.
    auto text = fmt::format("{:.3G}", value);
    if (const auto plus = text.find("E+"); plus != std::string::npos) text.erase(plus + 1, 1);
    return text;
  }
  if (step >= 1) return fmt::format("{:.0f}", value);
  const int decimals = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  return fmt::format("{:.{}f}", value, decimals);
}

void drawXAxis(Canvas& c, const PlotRect& plot, double range, std::string_view title, Rgb ink) {
  const double step = tickStep(range, std::max(1, plot.width / kTickSpacing));
  const int y = plot.top + plot.height;
  for (double v = 0; v <= range * (1 + 1e-9); v += step) {
    const int x = plot.left + static_cast<int>(std::lround(v / range * (plot.width - 1)));
    c.fill(x, y, 1, kTick, ink);
    const auto label = tickLabel(v, step);
    c.text(x - Canvas::textWidth(label) / 2, y + kTick + 4, label, ink);
  }
  c.text(plot.left + (plot.width - Canvas::textWidth(title)) / 2, y + kTick + 24, title, ink);
}

void drawYAxis(Canvas& c, const PlotRect& plot, double range, std::string_view title, Rgb ink) {
  const double step = tickStep(range, std::max(1, plot.height / (kTickSpacing / 2)));
  const int bottom = plot.top + plot.height - 1;
  for (double v = 0; v <= range * (1 + 1e-9); v += step) {
    const int y = bottom - static_cast<int>(std::lround(v / range * (plot.height - 1)));
    c.fill(plot.left - kTick, y, kTick, 1, ink);
    const auto label = tickLabel(v, step);
    c.text(plot.left - kTick - 4 - Canvas::textWidth(label), y - 7, label, ink);
  }
  c.text(std::max(0, plot.left - kYAxisRoom + 4), plot.top - 22, title, ink);
}

}  // namespace pictures
