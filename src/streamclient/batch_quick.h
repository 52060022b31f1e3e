#pragma once
// The core of the batch parser's quick path (batch_fast_path.cpp is its frame), for the batch
// parser's own files only. A chunk is read in two passes: the first lists the positions of its
// commas and closing braces, which in the service's form are exactly the ends of the values and
// the commas between events; the second reads each event by them. The core is built twice, for
// the x86-64 baseline and for x86-64-v3 (AVX2 and the bit instructions), and the one this
// processor runs is chosen once.

#include <cstddef>
#include <cstdint>

#include "streamclient/batch_parser.h"
#include "types/event_fields.h"

namespace streamclient::batch {

// The marks of a chunk are found a window at a time, each read on before the next is found, so
// that the window's bytes and marks are still in the processor's first cache when read. A list of
// marks has room for a window's, one per byte, those not yet read before them (fewer than an
// event's), and what the last block writes past its own.
inline constexpr std::size_t kMarkWindow = std::size_t{16} * 1024;
inline constexpr std::size_t kMarkRoom = 128;
inline constexpr std::size_t kMarkList = kMarkWindow + kMarkRoom;
// An event is read by its marks only where its last mark lies this far before the end of what may
// be read: the second pass reads whole words up to there (the lead of the last key, from the mark
// before, the digits of the last value, and the three bytes from its closing brace on).
inline constexpr std::size_t kSlack = 32;
static_assert(kSlack >= Lead::kBytes);

// A chunk being read by its marks.
struct Marked {
  const char* data = nullptr;
  std::size_t size = 0;      // of the chunk: its events end before this
  std::size_t readable = 0;  // bytes at `data` that may be read, `size` or more
  const std::uint32_t* marks = nullptr;
  std::size_t markCount = 0;
  std::size_t begin = 0;  // of the next event
  std::size_t first = 0;  // its first mark: the end of its first value
};

struct QuickPath {
  // Lists the positions of the commas and closing braces of bytes [from, to) at `data`, in order,
  // in `out`, which has room for to - from + kMarkRoom - 16; gives how many. `from` is a multiple
  // of 64.
  std::size_t (*findMarks)(const char* data, std::size_t from, std::size_t to, std::uint32_t* out);
  // Reads at most `room` events of `keys` keys, led by `leads`, from c.begin on: value k of each
  // into out[k], from `row` on, as long as they are in the service's form (each followed by the
  // next one or the chunk's end), their marks are listed and they lie kSlack before c.readable;
  // moves c.begin (one past the chunk's end after its last event) and c.first past them and gives
  // how many. `odd` when it stopped at an event out of that form (c.begin is then its start).
  std::size_t (*readEvents)(Marked& c, const Lead* leads, std::size_t keys, std::uint64_t* const* out, std::size_t row,
                            std::size_t room, bool& odd);
};

#if defined(MORV_QUICK_WIDE)
extern const QuickPath kWideQuickPath;  // batch_quick_wide.cpp
#endif

// The lead of key `f` at `position` in the series' order (0: an event's first key).
Lead leadOf(std::size_t position, types::Field f);

// The core for the x86-64 baseline; the one for x86-64-v3 where it was built and this processor
// runs it (else null); the one the parser takes: the latter where there is one.
const QuickPath& plainQuickPath();
const QuickPath* wideQuickPath();
const QuickPath& quickPath();

}  // namespace streamclient::batch
