#pragma once
// Where each batch the data socket took lies in the byte stream of a connection, so that what a
// receiver that went away had not confirmed can be counted in batches and events.
//
// libzmq cannot tell which of the messages it held reached the peer: a frame it wrote and one it
// dropped with a closed connection are released alike. The kernel can: a connection's
// tcpi_bytes_acked is the count of bytes the peer's kernel acknowledged. ZeroMQ puts the messages
// on a connection back to back after its handshake, each frame as a flags byte, a length of one
// byte (bodies up to 255 bytes) or eight, and the body, so a message's last byte on a connection
// is known from the bytes of the messages sent before it since the connection began. The ledger
// keeps the stream's position (every message's bytes, in the order the socket took them) and,
// for each batch, the position at its end and the events up to it.
//
// A connection begins at the position the stream had when it was accepted. Messages in between
// that went to another connection make its bytes seem further along than they are, so a batch is
// never counted as confirmed when it was not; the service streams to one receiver at a time, and
// a second one fails the series.
//
// Not thread-safe; the transport guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace skarnel {

// What the socket sends on a connection before the first message: its ZMTP 3 greeting (64 bytes)
// and its READY command (a PUSH socket's: 28 bytes).
inline constexpr std::uint64_t kHandshakeBytes = 64 + 28;

// The bytes a message of these frame bodies takes on the wire.
std::uint64_t wireBytes(std::size_t metaBytes, std::size_t dataBytes);

struct Unconfirmed {
  std::int64_t batches = 0;
  std::int64_t events = 0;
  friend bool operator==(const Unconfirmed&, const Unconfirmed&) = default;
};

// What a receiver that went away had not confirmed of the batches after some position.
struct DepartureLoss {
  Unconfirmed unconfirmed;
  // Of their events, those the socket took after the receiver was seen to leave (on their way to
  // a connection that had gone, or to another peer), which were not counted when it left.
  std::int64_t eventsAfterDeparture = 0;
};

class DeliveryLedger {
 public:
  // Batches kept: far more than libzmq's queue and the kernel's buffers can hold at once, so an
  // older batch has reached its receiver or was counted when its receiver left.
  static constexpr std::size_t kKeptBatches = 65536;

  explicit DeliveryLedger(std::size_t keptBatches = kKeptBatches) : keptBatches_(keptBatches) {}

  // A message the socket took; a batch (even one of no events) is kept with its events.
  void record(std::uint64_t bytes, bool batch, std::int64_t events);

  // The bytes of every message taken so far.
  std::uint64_t position() const { return position_; }

  // The batches that end after `since` (a position) and that a connection begun at `start`, whose
  // peer confirmed `confirmed` bytes, did not carry in full to it.
  Unconfirmed unconfirmed(std::uint64_t start, std::uint64_t confirmed, std::uint64_t since = 0) const;

 private:
  struct Entry {
    std::uint64_t end;          // the position after the batch
    std::int64_t batches;       // batches up to and including this one
    std::int64_t eventsBefore;  // events up to, not including, this one
    std::int64_t events;
  };
  // The first kept batch that ends after `position`.
  std::deque<Entry>::const_iterator firstEndingAfter(std::uint64_t position) const;

  const std::size_t keptBatches_;
  std::uint64_t position_ = 0;
  std::int64_t batches_ = 0;
  std::int64_t events_ = 0;
  std::deque<Entry> entries_;
};

}  // namespace skarnel
