#include "native/row_buffer.h"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <utility>

namespace native {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

RowBuffer::~RowBuffer() { unmap(mapping_); }

RowBuffer::RowBuffer(RowBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, {})),
      rows_(std::exchange(other.rows_, 0)),
      width_(std::exchange(other.width_, 0)),
      fields_(std::exchange(other.fields_, 0)) {}

RowBuffer& RowBuffer::operator=(RowBuffer&& other) noexcept {
  if (this != &other) {
    unmap(mapping_);
    mapping_ = std::exchange(other.mapping_, {});
    rows_ = std::exchange(other.rows_, 0);
    width_ = std::exchange(other.width_, 0);
    fields_ = std::exchange(other.fields_, 0);
  }
  return *this;
}

void RowBuffer::unmap(Mapping mapping) {
  if (mapping.address != nullptr) ::munmap(mapping.address, mapping.bytes);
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

bool RowBuffer::append(const receive::Columns& columns, receive::FieldSet fields) {
  if (columns.size == 0) return true;
  if (width_ == 0) {
    fields_ = fields;
    width_ = static_cast<std::size_t>(std::popcount(fields));
  }
  if (mapping_.address == nullptr) {
    void* at =
        ::mmap(nullptr, kReservedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return false;
    // Only a hint: without huge pages the buffer works the same, more slowly.
    (void)::madvise(at, kReservedBytes, MADV_HUGEPAGE);
    mapping_ = {at, kReservedBytes};
  }
  if ((rows_ + columns.size) * width_ * sizeof(std::uint64_t) > mapping_.bytes) return false;
  // Row by row, so that the fresh memory is written in order, each cache line once.
  std::array<const std::uint64_t*, receive::kFieldCount> in{};
  std::size_t k = 0;
  for (int f = 0; f < receive::kFieldCount; ++f) {
    if (receive::has(fields_, static_cast<receive::Field>(f))) in[k++] = columns.values[static_cast<std::size_t>(f)].data();
  }
  std::uint64_t* out = static_cast<std::uint64_t*>(mapping_.address) + rows_ * width_;
  for (std::size_t i = 0; i < columns.size; ++i) {
    for (std::size_t c = 0; c < width_; ++c) *out++ = in[c][i];
  }
  rows_ += columns.size;
  return true;
}

}  // namespace native
