#pragma once
// The memory of batch buffers: regions of address space that the pool maps for itself, and the
// page work on them, giving pages back to the system and moving them from one buffer to another
// without touching their contents.
//
// Fresh memory is what costs here (the kernel clears every page it hands out), so pages that a
// finished batch no longer needs are passed on to the batch being filled rather than returned and
// asked for again: `mremap` hands over the page-table entries instead of copying and clearing
// memory. The regions are the pool's own mappings, not heap memory, so nothing but the pool ever
// maps, reuses or frees them, and a region left with a hole by a refused move is simply unmapped.
//
// Everything works in chunks of one transparent huge page, aligned in the address space: moving an
// aligned huge page moves one page-table entry, anything smaller would split it.

#include <cstddef>

namespace streamer::pages {

inline constexpr std::size_t kChunk = std::size_t{2} << 20;

// Chunk-aligned private anonymous memory, a whole number of chunks, asking for huge pages. Only
// address space until written: it is mapped without reserving swap (MAP_NORESERVE), and each page
// costs memory from its first write until it is moved away or given back. Unmapped when the region
// goes.
class Region {
 public:
  Region() = default;
  // At least `size` bytes; an empty region when the system refuses the address space.
  static Region Map(std::size_t size);
  ~Region();
  Region(Region&& other) noexcept;
  Region& operator=(Region&& other) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  Region(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Moves whole chunks from `from` to `to` (both chunk-aligned inside regions, not overlapping, `to`
// holding no data of value): `to` then holds what `from` held, and `from` reads as zeros with no
// pages of its own. Gives the bytes moved, fewer than `bytes` where the system refused a chunk;
// `repaired` is false when a refused move also left the destination chunk unusable (it could not
// be mapped again), so that nothing may be written at `to + moved` or beyond.
struct Moved {
  std::size_t bytes = 0;
  bool repaired = true;
};
Moved move(char* from, char* to, std::size_t bytes);

// Gives the pages of a page-aligned range back to the system; it reads as zeros afterwards.
void drop(char* at, std::size_t bytes);

// Bytes of a page-aligned range that hold memory now.
std::size_t resident(const char* at, std::size_t bytes);

}  // namespace streamer::pages
