#pragma once
// Where a series' file goes. The file name comes from the series-start message, that is from the
// network, so it is outside input: it is taken relative to the output folder, and a name that
// would climb out of that folder (a ".." component) or lead through a symbolic link is refused
// rather than followed, and so is a name with a control character (a newline, a terminal escape)
// or one that is not UTF-8. An existing file is never replaced: the series then goes beside it
// under a name of its own.
//
// Other users may write into the output folder, and swap a folder for a link at any moment. So
// every folder below the output folder is opened relative to the one before it, never by path,
// and the file is made in the folder held that way (SeriesFile::create): what the name resolved
// to is what the file goes into, whatever is renamed or planted meanwhile.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/held_folder.h"

namespace nexus {

// The output folder, made if missing, held open; its path is absolute and without symbolic links.
// The files are handed to the HDF5 library through /proc/self/fd (base::descriptorPath), which is
// checked here, once.
base::Result<base::HeldFolder> prepareOutputRoot(const std::filesystem::path& dir);

// Where the series' file goes: the folder, held open, and the file's name in it.
struct OutputPlace {
  base::HeldFolder folder;
  std::string name;
  // For messages: the file's path as the folder was reached.
  std::filesystem::path path() const { return folder.path / name; }
};

// The place below `root` (as given by prepareOutputRoot) for the series' file `name`: a leading
// "/" is dropped, missing folders are made. When a file of that name exists, the name is
// "<stem>-series<id>.h5" beside it (then "<stem>-series<id>-2.h5", ...). The file itself is not
// made here; the caller creates it exclusively in the folder, so a file that appeared meanwhile is
// not overwritten either.
base::Result<OutputPlace> resolveOutputPath(const base::HeldFolder& root, std::string_view name, std::int64_t seriesID);

}  // namespace nexus
