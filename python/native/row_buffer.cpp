#include "native/row_buffer.h"

#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace native {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

constexpr std::size_t kPooled = 2;

// Given back by NumPy on the interpreter's thread, taken by the stream's thread.
struct Pool {
  std::mutex lock;  // guards kept
  std::vector<RowBuffer::Mapping> kept;
};

// Never destroyed: arrays may be let go of while the interpreter exits.
Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

std::optional<RowBuffer::Mapping> pooled() {
  std::lock_guard hold(pool().lock);
  if (pool().kept.empty()) return std::nullopt;
  auto m = pool().kept.back();
  pool().kept.pop_back();
  return m;
}

void unmap(RowBuffer::Mapping mapping) {
  if (mapping.address != nullptr) ::munmap(mapping.address, mapping.bytes);
}

// A reserved range, holding a pooled mapping's pages at its start where one is there.
void* reserveRange() {
  void* at = ::mmap(nullptr, RowBuffer::kReservedBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  if (auto m = pooled()) {
    // Moves the page tables over the start of the range; nothing is copied.
    if (::mremap(m->address, m->bytes, m->bytes, MREMAP_MAYMOVE | MREMAP_FIXED, at) == MAP_FAILED) unmap(*m);
  }
  // Only a hint: without huge pages the buffer works the same, more slowly.
  (void)::madvise(at, RowBuffer::kReservedBytes, MADV_HUGEPAGE);
  return at;
}

}  // namespace

RowBuffer::~RowBuffer() { giveBack(mapping_); }

RowBuffer::RowBuffer(RowBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, {})),
      rows_(std::exchange(other.rows_, 0)),
      width_(std::exchange(other.width_, 0)),
      fields_(std::exchange(other.fields_, 0)) {}

RowBuffer& RowBuffer::operator=(RowBuffer&& other) noexcept {
  if (this != &other) {
    giveBack(mapping_);
    mapping_ = std::exchange(other.mapping_, {});
    rows_ = std::exchange(other.rows_, 0);
    width_ = std::exchange(other.width_, 0);
    fields_ = std::exchange(other.fields_, 0);
  }
  return *this;
}

void RowBuffer::giveBack(Mapping mapping) {
  if (mapping.address == nullptr) return;
  if (mapping.bytes < RowBuffer::kReservedBytes && ::madvise(mapping.address, mapping.bytes, MADV_FREE) == 0) {
    std::lock_guard hold(pool().lock);
    if (pool().kept.size() < kPooled) {
      pool().kept.push_back(mapping);
      return;
    }
  }
  unmap(mapping);
}

RowBuffer::Mapping RowBuffer::release() {
  const std::size_t kept = roundUp(bytes());
  if (mapping_.address != nullptr && kept < mapping_.bytes) {
    ::munmap(base() + kept, mapping_.bytes - kept);
    mapping_.bytes = kept;
  }
  rows_ = width_ = 0;
  fields_ = 0;
  return std::exchange(mapping_, {});
}

bool RowBuffer::append(const std::uint64_t* rows, std::size_t count, types::FieldSet fields) {
  if (count == 0) return true;
  if (width_ == 0) {
    fields_ = fields;
    width_ = static_cast<std::size_t>(std::popcount(fields));
  }
  if (mapping_.address == nullptr) {
    void* at = reserveRange();
    if (at == nullptr) return false;
    mapping_ = {at, kReservedBytes};
  }
  const std::size_t bytes = count * width_ * sizeof(std::uint64_t);
  if (bytes + this->bytes() > mapping_.bytes) return false;
  std::memcpy(base() + this->bytes(), rows, bytes);
  rows_ += count;
  return true;
}

}  // namespace native
