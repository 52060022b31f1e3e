#pragma once
// A series' preview as PNG files: its hit image, its t spectrum and its events per millisecond
// (drawing.h).

#include <string>
#include <vector>

#include "base/error.h"
#include "base/held_folder.h"
#include "pictures/drawing.h"
#include "pictures/histograms.h"

namespace pictures {

// Writes "<name>.png", "<name>-t.png" and "<name>-time.png" into `dir`, through its descriptor;
// gives their paths. `name` is one file name's worth (no "/"), chosen by the caller. A series
// without events gets an empty "<name>.png" and "<name>-t.png"; for events without x and y (or t)
// a "<name>.png" (or "<name>-t.png") already there is removed, so that no image is taken for this
// series' that is not.
base::Result<std::vector<std::string>> writeImages(const Histograms& histograms, const base::HeldFolder& dir,
                                                   const std::string& name, const Labels& labels);

}  // namespace pictures
