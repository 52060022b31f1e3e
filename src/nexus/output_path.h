#pragma once
// Where a series' file goes. The file name comes from the series-start message, that is from the
// network, so it is outside input: it is taken relative to the output folder, and a name that
// would climb out of that folder (a ".." component, or a symbolic link pointing elsewhere) is
// refused rather than followed, and so is a name with a control character (a newline, a terminal
// escape) or one that is not UTF-8. An existing file is never replaced: the series then goes
// beside it under a name of its own.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace nexus {

// The output folder as an absolute path without symbolic links; made if missing.
base::Result<std::filesystem::path> prepareOutputRoot(const std::filesystem::path& dir);

// The path below `root` (as given by prepareOutputRoot) for the series' file `name`: a leading
// "/" is dropped, missing folders are made. When a file of that name exists, the path is
// "<stem>-series<id>.h5" beside it (then "<stem>-series<id>-2.h5", ...). The file itself is not
// made here; the caller creates it exclusively, so a file that appeared meanwhile is not
// overwritten either.
base::Result<std::filesystem::path> resolveOutputPath(const std::filesystem::path& root, std::string_view name,
                                                      std::int64_t seriesID);

}  // namespace nexus
