#pragma once
// A series' preview drawn from its histograms (histograms.h): the x/y image on a logarithmic
// colour scale, the events per millisecond, and the t spectrum. Each fails only where no canvas
// can be made (the font missing).

#include <optional>
#include <string_view>

#include "base/error.h"
#include "pictures/axes.h"
#include "pictures/canvas.h"
#include "pictures/histograms.h"
#include "pictures/labels.h"

namespace pictures {

// The pictures' colours.
inline constexpr Rgb kBackground{24, 24, 28};
inline constexpr Rgb kInk{230, 230, 230};
inline constexpr Rgb kEmpty{0, 0, 0};

// A canvas's size in pixels.
struct Size {
  int width = 0, height = 0;
};
// The line plots' sizes in the image files, and in the live view beside its hit image.
inline constexpr Size kFilePlot{1200, 420};
inline constexpr Size kLivePlot{560, 330};

// The x/y image, with axes in detector pixels and a colour scale of hits per bin, labelled at
// both ends; nothing when the events carry no x and y. Neighbouring bins are merged, in twos
// along both axes, until at most `maxSide` remain along each.
base::Result<std::optional<Canvas>> hitCanvas(const Histograms& histograms, const Labels& labels,
                                              int maxSide = Histograms::kSide);
// Where hitCanvas draws the bins: the plot spans detector pixels 0 to xRange() left to right
// and 0 to yRange() bottom to top.
PlotRect hitPlot(const Histograms& histograms, int maxSide = Histograms::kSide);
// The x/y image of a series without one: an empty plot that says `why` there is none.
base::Result<Canvas> emptyHitCanvas(const Labels& labels, std::string_view why = "No events");

// The events per millisecond since the series began, as a line through each pixel column's mean
// over a band from its lowest to its highest bin, so that neither a steady rate nor a peak is lost.
base::Result<Canvas> timeCanvas(const Histograms& histograms, const Labels& labels, Size size = kFilePlot);
// Where timeCanvas and spectrumCanvas draw their plot on a canvas of `size`.
PlotRect linePlot(Size size);

// The t spectrum: events per bin of t, each pixel column at its highest bin. Events without t
// (or none) get an empty plot that says so.
base::Result<Canvas> spectrumCanvas(const Histograms& histograms, const Labels& labels, Size size = kFilePlot);

}  // namespace pictures
