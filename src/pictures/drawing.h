#pragma once
// A series' preview drawn from its histograms (histograms.h): the x/y image on a logarithmic
// colour scale, and the events per millisecond.

#include <optional>
#include <string_view>

#include "pictures/axes.h"
#include "pictures/canvas.h"
#include "pictures/histograms.h"
#include "pictures/labels.h"

namespace pictures {

// The x/y image, with axes in detector pixels and a colour scale of hits per bin; nothing when
// the events carry no x and y. Neighbouring bins are merged, in twos along both axes, until at
// most `maxSide` remain along each.
std::optional<Canvas> hitCanvas(const Histograms& histograms, const Labels& labels, int maxSide = Histograms::kSide);
// Where hitCanvas draws the bins: the plot spans detector pixels 0 to xRange() left to right
// and 0 to yRange() bottom to top.
PlotRect hitPlot(const Histograms& histograms, int maxSide = Histograms::kSide);
// The x/y image of a series without events: an empty plot that says `why` there is none.
Canvas emptyHitCanvas(const Labels& labels, std::string_view why = "NO EVENTS");
// The events per millisecond since the series began.
Canvas timeCanvas(const Histograms& histograms, const Labels& labels);

}  // namespace pictures
