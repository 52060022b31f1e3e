#pragma once
// What a SeriesFile holds while it is written, shared by the three files that write it: its life
// (series_file.cpp), its datasets (series_file_datasets.cpp) and its chunks
// (series_file_chunks.cpp). Not for use outside them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/held_folder.h"
#include "base/work_pool.h"
#include "nexus/chunk_packer.h"
#include "nexus/hdf5_objects.h"
#include "nexus/series_file.h"
#include "types/event_columns.h"

namespace nexus {

struct SeriesFile::Handles {
  // The descriptor that made the file: room on the disk is claimed through it, and the library
  // opens the file through it (openThroughDescriptor).
  base::UniqueFd fd;
  Hid file;
  Hid entry;
  Hid data;
  std::array<Hid, types::kFieldCount> sets;
  std::array<int, types::kFieldCount> bits{};  // width each dataset stores; 0 while it does not exist
  // The rows of the chunk being filled, each field's as the byte planes its chunk is packed from
  // (plane k: byte k of every row's value), so that they are narrowed as they are gathered. A
  // field has as many planes as its type has bytes, and all eight once a value needs more; the
  // planes past `planeCount` are zero. The bits set in any gathered value of each field, kept as
  // the rows are gathered: the widest value needs as many bytes as their OR.
  struct Gathered {
    types::FieldSet fields = 0;
    std::size_t size = 0;
    std::array<std::array<std::vector<std::uint8_t>, 8>, types::kFieldCount> planes;
    std::array<int, types::kFieldCount> planeCount{};
    std::array<std::uint64_t, types::kFieldCount> ored{};
    // The OR of field i's values in rows [from, from + n): `ored` for all of them, else read from
    // the planes.
    std::uint64_t orOf(std::size_t i, std::size_t from, std::size_t n) const;
  };
  Gathered gathered;
  // One per field, made with the datasets for their rows per chunk, and the threads that pack
  // beside the writer's (none for uncompressed chunks).
  std::array<std::unique_ptr<ChunkPacker>, types::kFieldCount> packers;
  std::unique_ptr<base::WorkPool> pool;
  std::array<std::vector<std::byte>, types::kFieldCount> packed;
  // The chunk written last, in part or whole: a chunk written again at the same size would be
  // overwritten in place, where a reader or a crash could meet it half written.
  std::uint64_t storedAt = 0;
  std::array<std::size_t, types::kFieldCount> storedSize{};
  std::uint64_t reservedTo = 0;  // the disk holds blocks for the file up to here
  std::optional<base::Error> failure;
};

// The file access every series file is opened with: the newest format, as single-writer mode needs
// and whose chunk index suits appending. Invalid when the library refuses.
Hid fileAccess();

// The library's handle of the file that `fd` refers to, reached through the descriptor rather
// than through any path, so that nothing renamed or planted since is followed: made empty and new
// with `create`, else opened for writing. A failure is `what`, then the reason.
base::Result<Hid> openThroughDescriptor(int fd, bool create, hid_t access, const std::string& what);

}  // namespace nexus
