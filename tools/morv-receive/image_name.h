#pragma once
// What a series' preview images are called in the image folder: "<name>.png", "<name>-t.png" and
// "<name>-time.png", `name` taken from the series-start's file name, which comes from the network.
// Only its last component counts, without its extension ("/data/run-1.h5" -> "run-1"): no folder
// is made in the image folder, and no path separator or control character reaches a name there.
// As for the series' file, an image of another series is never replaced: where one of the three
// names is taken, the images go by "<stem>-series<id>" (then "<stem>-series<id>-2", ...); a file
// name that gives no stem gives "series<id>" (then "series<id>-2", ...).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/held_folder.h"

namespace receive {

// Longest stem taken, in bytes: with "-series<id>-<n>-time.png" and the temporary file's
// ".<pid>.tmp" the name stays within a file name's 255 bytes.
inline constexpr std::size_t kMaxImageStem = 192;

// The stem of the file name's last component, or empty where it gives none that can name an
// image: an empty component ("", "/data/"), "." or "..", a name that is not plain text (a control
// character, a bidirectional control, not UTF-8; base::isPlainText), or one longer than
// kMaxImageStem.
std::string imageStem(std::string_view filename);

// Whether a name is taken: any of its three images exists (a symbolic link too).
using ImageNameTaken = std::function<base::Result<bool>(const std::string& name)>;

// The first of imageStem's stem, "<stem>-series<id>", "<stem>-series<id>-2", ... (or "series<id>",
// "series<id>-2", ... without a stem) that is not taken; a thousand alternatives at most.
base::Result<std::string> imageName(std::string_view filename, std::int64_t seriesID, const ImageNameTaken& taken);

// The same against what `dir` holds now.
base::Result<std::string> imageName(const base::HeldFolder& dir, std::string_view filename, std::int64_t seriesID);

}  // namespace receive
