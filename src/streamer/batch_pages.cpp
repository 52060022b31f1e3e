#include "streamer/batch_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace streamer::pages {
namespace {

std::uintptr_t address(const char* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

Aligned aligned(const char* data, std::size_t size) {
  const std::uintptr_t begin = address(data);
  const std::uintptr_t first = (begin + kChunk - 1) & ~(kChunk - 1);
  const std::uintptr_t last = (begin + size) & ~(kChunk - 1);
  if (last <= first) return {};
  return {first - begin, last - begin};
}

void adviseHuge(char* at, std::size_t bytes) {
  if (bytes != 0) ::madvise(at, bytes, MADV_HUGEPAGE);
}

Moved move(char* from, char* to, std::size_t bytes) {
  Moved moved;
  for (; moved.bytes < bytes; moved.bytes += kChunk) {
    // One call per chunk: a chunk always lies within one mapping, a longer range may not.
    void* done = ::mremap(from + moved.bytes, kChunk, kChunk, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                          to + moved.bytes);
    if (done != MAP_FAILED) continue;
    // Depending on where the kernel refused, the destination may already have been unmapped. It
    // held nothing, so an empty mapping in its place restores it either way.
    void* again = ::mmap(to + moved.bytes, kChunk, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    moved.repaired = again != MAP_FAILED;
    break;
  }
  return moved;
}

void drop(char* at, std::size_t bytes) {
  if (bytes != 0) ::madvise(at, bytes, MADV_DONTNEED);
}

std::size_t resident(const char* at, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> present((bytes + page - 1) / page);
  if (present.empty() || ::mincore(const_cast<char*>(at), bytes, present.data()) != 0) return 0;
  std::size_t count = 0;
  for (const unsigned char p : present) count += p & 1u;
  return count * page;
}

}  // namespace streamer::pages
