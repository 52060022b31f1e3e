#pragma once
// Page work on the memory of batch buffers: giving pages back to the system, and moving them from
// one buffer to another without touching their contents.
//
// A batch buffer is the std::string that the transport sends as the data frame, so its memory
// comes from the heap. That memory is private anonymous memory like any other: whole pages inside
// a buffer that the buffer's owner has no use for can be given back (they read as zeros
// afterwards), and whole pages can be moved into another buffer's unused room with mremap, which
// hands over the page-table entries instead of copying and clearing memory. Fresh memory is what
// costs here (the kernel clears every page it hands out), so pages that a finished batch no longer
// needs are passed on to the batch being filled rather than returned and asked for again.
//
// Everything works in chunks of one transparent huge page, aligned in the address space: moving an
// aligned huge page moves one page-table entry, anything smaller would split it.

#include <cstddef>

namespace streamer::pages {

inline constexpr std::size_t kChunk = std::size_t{2} << 20;

// The chunk-aligned part of [data, data + size), as offsets from `data`; first == last when no
// whole chunk fits.
struct Aligned {
  std::size_t first = 0;
  std::size_t last = 0;
};
Aligned aligned(const char* data, std::size_t size);

// Huge pages for a chunk-aligned range. Only advice: where the kernel does not take it, the range
// is filled with small pages.
void adviseHuge(char* at, std::size_t bytes);

// Moves whole chunks from `from` to `to` (both chunk-aligned, not overlapping, `to` holding no data
// of value): `to` then holds what `from` held, and `from` reads as zeros with no pages of its own.
// Gives the bytes moved, fewer than `bytes` where the system refused a chunk; `repaired` is false
// when a refused move also left the destination chunk unusable (it could not be mapped again), so
// that nothing may be written at `to + moved` or beyond.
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
