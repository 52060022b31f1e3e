#pragma once
// The events of a batch or a series as rows of unsigned 64-bit values, one column per field, in
// memory that NumPy then owns without a copy. Events land in fresh memory, whose first touch costs
// more than parsing them on small virtual machines; the buffer is mapped with transparent huge
// pages where the kernel allows them, which makes that cost small. Its address range is reserved
// whole at once (address space only, no memory), so the rows never move as they grow, and a
// Prefaulter can touch the pages ahead of them; the unused rest is given back when the rows are
// handed on. Memory that NumPy lets go of is kept for the next buffers (a few mappings, marked
// free to the kernel, which takes the pages back under pressure): a scan loop that drops each
// series before the next reuses its pages instead of having them cleared again.

#include <cstddef>
#include <cstdint>

#include "types/event_columns.h"

namespace native {

class RowBuffer {
 public:
  RowBuffer() = default;
  ~RowBuffer();
  RowBuffer(RowBuffer&& other) noexcept;
  RowBuffer& operator=(RowBuffer&& other) noexcept;
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;

  // Appends `count` rows of the fields in `fields` (in their stream order, one value each). The
  // first append fixes the fields; false when memory for the rows could not be had (the rows
  // before stay).
  bool append(const std::uint64_t* rows, std::size_t count, types::FieldSet fields);

  std::size_t rows() const { return rows_; }
  std::size_t width() const { return width_; }  // values per row
  types::FieldSet fields() const { return fields_; }

  // Rows beyond this many bytes do not fit (the address range reserved).
  static constexpr std::size_t kReservedBytes = std::size_t{1} << 38;

  // The mapping, trimmed to the rows, passes to the caller, who must give it back to giveBack();
  // the buffer is empty after.
  struct Mapping {
    void* address = nullptr;
    std::size_t bytes = 0;
  };
  Mapping release();
  static void giveBack(Mapping mapping);
  const std::uint64_t* data() const { return static_cast<const std::uint64_t*>(mapping_.address); }
  char* base() const { return static_cast<char*>(mapping_.address); }
  std::size_t bytes() const { return rows_ * width_ * sizeof(std::uint64_t); }

 private:
  Mapping mapping_;
  std::size_t rows_ = 0;
  std::size_t width_ = 0;
  types::FieldSet fields_ = 0;
};

}  // namespace native
