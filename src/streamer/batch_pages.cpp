#include "streamer/batch_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace streamer::pages {
namespace {

constexpr int kProtection = PROT_READ | PROT_WRITE;
constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

std::uintptr_t address(const char* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

Region Region::Map(std::size_t size) {
  if (size == 0 || size > std::numeric_limits<std::size_t>::max() / 2) return {};
  size = (size + kChunk - 1) / kChunk * kChunk;
  // The kernel aligns to pages only: one chunk more, and what lies outside the aligned part goes.
  void* mapped = ::mmap(nullptr, size + kChunk, kProtection, kFlags, -1, 0);
  if (mapped == MAP_FAILED) return {};
  char* const begin = static_cast<char*>(mapped);
  char* const data = begin + (kChunk - address(begin) % kChunk) % kChunk;
  if (data != begin) ::munmap(begin, static_cast<std::size_t>(data - begin));
  if (const std::size_t tail = static_cast<std::size_t>(begin + size + kChunk - (data + size)); tail != 0) {
    ::munmap(data + size, tail);
  }
  // Only advice: where the kernel does not take it, the region is filled with small pages.
  ::madvise(data, size, MADV_HUGEPAGE);
  return {data, size};
}

Region::~Region() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Region::Region(Region&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Region& Region::operator=(Region&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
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
    void* again = ::mmap(to + moved.bytes, kChunk, kProtection, kFlags | MAP_FIXED, -1, 0);
    moved.repaired = again != MAP_FAILED;
    if (moved.repaired) ::madvise(to + moved.bytes, kChunk, MADV_HUGEPAGE);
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
