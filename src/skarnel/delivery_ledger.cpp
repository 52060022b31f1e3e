/*
 * Keeps running totals as messages are recorded, so a loss takes one binary search and two
 * subtractions, not a walk over the batches.
 */
#include "skarnel/delivery_ledger.h"

#include <algorithm>

namespace skarnel {
namespace {

constexpr std::size_t kShortBody = 255;

std::uint64_t frameBytes(std::size_t body) { return 1 + (body <= kShortBody ? 1 : 8) + body; }

}  // namespace

std::uint64_t wireBytes(std::size_t metaBytes, std::size_t dataBytes) {
  return frameBytes(metaBytes) + frameBytes(dataBytes);
}

void DeliveryLedger::record(std::uint64_t bytes, bool batch, std::int64_t events) {
  position_ += bytes;
  if (!batch) return;
  entries_.push_back({.end = position_, .batches = ++batches_, .eventsBefore = events_, .events = events});
  events_ += events;
  if (entries_.size() > keptBatches_) entries_.pop_front();
}

std::deque<DeliveryLedger::Entry>::const_iterator DeliveryLedger::firstEndingAfter(std::uint64_t position) const {
  // Ends never decrease, as the search needs. A batch ending exactly at the position is passed
  // over as carried.
  return std::upper_bound(entries_.begin(), entries_.end(), position,
                          [](std::uint64_t p, const Entry& entry) { return p < entry.end; });
}

// Confirmed bytes short of the handshake carry nothing; subtracting would wrap around.
Unconfirmed DeliveryLedger::unconfirmed(std::uint64_t start, std::uint64_t confirmed, std::uint64_t since) const {
  // A batch ending at `end` in the stream ends at kHandshakeBytes + end - start on the connection.
  const std::uint64_t carried = confirmed < kHandshakeBytes ? start : start + (confirmed - kHandshakeBytes);
  const auto first = firstEndingAfter(std::max({start, since, carried}));
  if (first == entries_.end()) return {};
  const Entry& last = entries_.back();
  // With ends 1100, 2100, 3100 and events 10, 20, 30, carried 1100 gives 3 - 2 + 1 = 2 batches and
  // 60 - 10 = 50 events.
  return {.batches = last.batches - first->batches + 1, .events = events_ - first->eventsBefore};
}

}  // namespace skarnel
