// The monitoring thread of a transport: socket-monitor events of the data socket become the
// transport's receiver count.

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "skarnel/descriptor_headroom.h"
#include "skarnel/skarnel.h"

namespace skarnel {

namespace {

// Turns away data-port connections that would take the descriptors the rest of the service needs,
// before the peer tracker sees their events (see descriptor_headroom.h). True for a connection
// turned away.
bool keepHeadroom(DescriptorHeadroom& headroom, int event, std::uint32_t value, std::int64_t port) {
  switch (event) {
    case ZMQ_EVENT_ACCEPTED:
      if (headroom.accepted(value, descriptorLimit())) {
        shutDownConnection(static_cast<int>(value), port);
        return true;
      }
      break;
    case ZMQ_EVENT_ACCEPT_FAILED:
      headroom.acceptFailed(value);
      break;
    case ZMQ_EVENT_DISCONNECTED:
      headroom.released(descriptorLimit());
      break;
    default:
      break;
  }
  return false;
}

}  // namespace

void Skarnel::monitorConnections(std::stop_token stop) {
  DescriptorHeadroom headroom;
  while (!stop.stop_requested()) {
    auto event = receiveEvent();
    if (!event) {
      // Close detaches the monitor, which may end the receive; anything else means the receiver
      // count can no longer be trusted.
      if (stop.stop_requested()) return;
      base::fatal(fmt::format("monitoring socket failed to receive event: {}", event.error().text()));
    }
    const bool turnedAway = keepHeadroom(headroom, event->number, event->value, port_);
    if (auto line = headroom.takeLogLine()) log("{}", *line);
    handleEvent(*event, turnedAway);
  }
}

// The event sequences each kind of peer gives are in peer_tracker.h; it alone decides which
// connections are receivers.
void Skarnel::handleEvent(const MonitorEvent& event, bool turnedAway) {
  std::int64_t change = 0;
  switch (event.number) {
    case ZMQ_EVENT_ACCEPTED: {
      // A receiver on the same descriptor whose DISCONNECTED never came is gone.
      auto stale = sockets_.ended(event.value);
      change = peers_.accepted(event.value);
      if (change < 0) countDeparture(stale);
      if (!turnedAway) sockets_.accepted(event.value, StreamPosition());
      break;
    }
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
      change = peers_.handshakeSucceeded();
      break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
      change = peers_.handshakeFailed();
      break;
    case ZMQ_EVENT_DISCONNECTED: {
      auto connection = sockets_.ended(event.value);
      change = peers_.disconnected(event.value);
      if (change < 0) countDeparture(connection);
      break;
    }
    default:
      break;
  }
  // Logged before it is counted: whoever sees the count change (a Start, a test) finds its line
  // already in the log.
  if (change > 0) log("receiver connected");
  if (change < 0) log("receiver disconnected");
  if (change < 0) departures_.fetch_add(-change);
  if (change != 0) receivers_.fetch_add(change);
}

void Skarnel::countDeparture(const std::optional<ReceiverSockets::Ended>& connection) {
  const ReceiverSockets::Ended ended = connection.value_or(ReceiverSockets::Ended{});
  if (!ended.confirmed) {
    base::log(
        "WARNING: a receiver went away whose connection could not be checked: what it had not received is "
        "not counted");
  }
  Unconfirmed lost;
  {
    std::lock_guard guard(ledgerLock_);
    if (ended.confirmed) lost = ledger_.unconfirmed(ended.start, *ended.confirmed);
    departed_.push_back({.number = departures_.load() + 1, .connection = ended, .countedUpTo = ledger_.position()});
    if (departed_.size() > kKeptDepartures) departed_.pop_front();
  }
  if (lost.batches == 0) return;
  eventsNotConfirmed_.fetch_add(lost.events);
  base::log("ERROR: a receiver went away without confirming {} events in {} batches", lost.events, lost.batches);
}

base::Result<Skarnel::MonitorEvent> Skarnel::receiveEvent() {
  // Frame 1: the event number (16 bits) and its value (32 bits), in host byte order.
  zmq::message_t header;
  if (auto received = context_->call([&] { return monitor_.recv(header); }); !received) {
    return std::unexpected(received.error());
  }
  if (header.size() < sizeof(std::uint16_t) + sizeof(std::uint32_t)) return base::fail("monitor event is too short");
  std::uint16_t number = 0;
  std::uint32_t value = 0;
  std::memcpy(&number, header.data(), sizeof number);
  std::memcpy(&value, header.data<char>() + sizeof number, sizeof value);
  if (!header.more()) return base::fail("monitor event has no endpoint frame");

  // Frame 2: the endpoint of the connection; nothing here needs it.
  zmq::message_t endpoint;
  if (auto received = context_->call([&] { return monitor_.recv(endpoint); }); !received) {
    return std::unexpected(received.error());
  }
  return MonitorEvent{number, value};
}

}  // namespace skarnel
