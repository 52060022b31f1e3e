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

// Writes "<id>.png", "<id>-t.png" and "<id>-time.png" into `dir`, through its descriptor; gives
// their paths. A series without events gets an empty "<id>.png" and "<id>-t.png"; for events
// without x and y (or t) an "<id>.png" (or "<id>-t.png") of an earlier series of the same number
// is removed, so that no image is taken for this series' that is not.
base::Result<std::vector<std::string>> writeImages(const Histograms& histograms, const base::HeldFolder& dir,
                                                   const Labels& labels);

}  // namespace pictures
