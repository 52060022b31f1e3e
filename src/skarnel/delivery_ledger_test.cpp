// Where batches lie on a connection's bytes, and which of them a peer that confirmed so many bytes
// did not get in full.

#include "skarnel/delivery_ledger.h"

#include <gtest/gtest.h>

#include <vector>

namespace skarnel {
namespace {

TEST(DeliveryLedger, FramesTakeAFlagALengthAndTheBody) {
  struct Case {
    std::size_t meta, data;
    std::uint64_t bytes;
  };
  // A body of up to 255 bytes has a one-byte length, a longer one eight.
  for (const auto& c : std::vector<Case>{{0, 0, 4}, {255, 0, 259}, {256, 0, 267}, {40, 1 << 20, 42 + 9 + (1 << 20)}}) {
    EXPECT_EQ(wireBytes(c.meta, c.data), c.bytes) << c.meta << " " << c.data;
  }
}

// A stream of: a start message of 100 bytes, batches of 1000 bytes with 10, 20 and 30 events,
// and an end message of 50 bytes. Batch ends lie at 1100, 2100, 3100; the stream at 3150.
DeliveryLedger threeBatches() {
  DeliveryLedger ledger;
  ledger.record(100, false, 0);
  for (const std::int64_t events : {10, 20, 30}) ledger.record(1000, true, events);
  ledger.record(50, false, 0);
  return ledger;
}

TEST(DeliveryLedger, CountsWhatAConnectionDidNotCarryInFull) {
  struct Case {
    const char* name;
    std::uint64_t start, confirmed, since;
    Unconfirmed expected;
  };
  constexpr std::uint64_t h = kHandshakeBytes;
  const std::vector<Case> cases = {
      {"nothing confirmed, not even the handshake", 0, 0, 0, {3, 60}},
      {"the handshake alone", 0, h, 0, {3, 60}},
      {"one byte short of the first batch's end", 0, h + 1099, 0, {3, 60}},
      {"exactly the first batch", 0, h + 1100, 0, {2, 50}},
      {"into the last batch", 0, h + 2101, 0, {1, 30}},
      {"every batch, the end message not", 0, h + 3100, 0, {0, 0}},
      {"everything", 0, h + 3150, 0, {0, 0}},
      {"only batches after a position", 0, h, 2100, {1, 30}},
      {"a connection accepted after the first batch", 1100, h, 0, {2, 50}},
      {"... that confirmed the second", 1100, h + 1000, 0, {1, 30}},
      {"a connection accepted after every batch", 3100, h, 0, {0, 0}},
  };
  const DeliveryLedger ledger = threeBatches();
  EXPECT_EQ(ledger.position(), 3150u);
  for (const auto& c : cases) {
    EXPECT_EQ(ledger.unconfirmed(c.start, c.confirmed, c.since), c.expected) << c.name;
  }
}

TEST(DeliveryLedger, KeepsTheLatestBatchesAndTheirTotals) {
  DeliveryLedger ledger(/*keptBatches=*/2);
  for (const std::int64_t events : {10, 20, 30, 40}) ledger.record(1000, true, events);
  // The two oldest are gone; the two kept are counted with their own events.
  EXPECT_EQ(ledger.unconfirmed(0, 0), (Unconfirmed{2, 70}));
  EXPECT_EQ(ledger.unconfirmed(0, kHandshakeBytes + 3000), (Unconfirmed{1, 40}));
  // An empty batch is a batch all the same.
  ledger.record(10, true, 0);
  EXPECT_EQ(ledger.unconfirmed(0, kHandshakeBytes + 4000), (Unconfirmed{1, 0}));
}

}  // namespace
}  // namespace skarnel
