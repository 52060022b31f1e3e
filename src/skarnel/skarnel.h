#pragma once
// The stream transport: a ZeroMQ socket bound on TCP that sends each stream message as one
// two-frame ZeroMQ message, and a monitoring thread that counts the receivers from the socket's
// connection events. That count is the service's only one: the transport's sends and the
// streamer's checks and state read it.
//
//   auto transport = skarnel::Skarnel::New(22001, "PUSH");
//   (*transport)->Verbose = true;
//   if (auto bound = (*transport)->Bind(); !bound) ...
//   (*transport)->Send(message);

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <zmq.hpp>

#include "base/error.h"
#include "skarnel/context.h"
#include "skarnel/delivery_ledger.h"
#include "skarnel/message.h"
#include "skarnel/peer_tracker.h"
#include "skarnel/receiver_sockets.h"
#include "skarnel/socket_type.h"
#include "skarnel/zmq_error.h"

namespace skarnel {

// The endpoint at which libzmq reports the data socket's events; one per context.
inline constexpr std::string_view kMonitorEndpoint = "inproc://monitor-push";

class Skarnel {
 public:
  // A transport on a context of its own, which repeats interrupted libzmq calls.
  static base::Result<std::unique_ptr<Skarnel>> New(std::int64_t port, SocketType socketType);
  // A transport on a given context. Never fails; a socket type other than "PUB" or "PUSH" ends
  // the process.
  static base::Result<std::unique_ptr<Skarnel>> NewWithContext(std::shared_ptr<Context> context, std::int64_t port,
                                                               SocketType socketType);

  Skarnel(const Skarnel&) = delete;
  Skarnel& operator=(const Skarnel&) = delete;
  ~Skarnel();

  // Attaches the socket monitor, binds the data socket on tcp://*:<port> and starts the
  // monitoring thread. The monitor comes first so that no peer accepted during the bind goes
  // uncounted. Called once. After a failure what was made stays until Close.
  base::Status Bind();

  // Sends the message as two frames, meta then data. Waits while receivers are connected but
  // cannot take more (nothing is dropped); fails with "no receiver connected" once no receiver
  // is connected, instead of waiting for one, and once `limit` says so ("send abandoned: ..."); a
  // message given up on was not sent at all. Callable from several threads.
  base::Status Send(const Message& message, const SendLimit& limit = {});

  // The receivers connected, as the monitoring thread has counted them (see peer_tracker.h); 0
  // before Bind. Callable from any thread.
  std::int64_t Receivers() const { return receivers_.load(); }
  // Receivers that went away since Bind, counting up, so that a receiver swapped for another
  // shows even when the count is back where it was. Callable from any thread.
  std::int64_t ReceiverDepartures() const { return departures_.load(); }

  // Where the stream stands: the bytes of every message the socket took since Bind, as they go
  // on the wire (see delivery_ledger.h). Callable from any thread.
  std::uint64_t StreamPosition() const;
  // What a receiver that went away had not confirmed of the batches sent to it is counted when it
  // leaves, and logged then, from what its kernel acknowledged.
  //
  // The loss of the `departure`-th receiver to go away (as ReceiverDepartures counts them), in
  // the batches that end after `since`, a StreamPosition; nothing where what it confirmed is not
  // known (it left long ago, or its connection could not be held). Callable from any thread.
  std::optional<DepartureLoss> LossOfDeparture(std::int64_t departure, std::uint64_t since) const;
  // The events of every receiver that went away that it had not confirmed, as counted when each
  // left, counting up. Callable from any thread.
  std::int64_t EventsNotConfirmed() const { return eventsNotConfirmed_.load(); }

  // Stops the monitoring thread and closes both sockets; queued messages that no receiver took
  // are dropped. A Send that waits gives up. The running service never calls this; the
  // destructor does.
  void Close();

  // How long CloseDelivering waits: while the receiver takes the queued batches, at most `total`;
  // it gives up after `stalled` without a batch taken; then `linger` for the small messages behind.
  struct DeliveryBound {
    std::chrono::milliseconds total;
    std::chrono::milliseconds stalled;
    std::chrono::milliseconds linger;
  };
  // Closes like Close, but first lets the messages still queued reach a receiver as long as it
  // takes them, within `bound`, and logs how many events it had not taken: for a process about
  // to end, whose last batches and series-end would otherwise die in libzmq's queue. Waits for
  // the linger only on a context of its own (made by New).
  void CloseDelivering(const DeliveryBound& bound);

  // Shared with the frames libzmq holds, which may be released after the transport is gone.
  struct Delivery {
    // Events in batches that libzmq holds: sent, but not yet written to a receiver's connection.
    std::atomic<std::int64_t> eventsHeld{0};
    std::atomic<std::uint64_t> framesReleased{0};
  };

  // Log lines are written only when Verbose is set; LogKey, when set, goes in front of each.
  // Both are set by the owner before Bind and not changed afterwards.
  bool Verbose = false;
  std::string LogKey;

  // A log format and the place of the call that logs with it.
  struct LogFormat {
    template <class S>
    LogFormat(const S& format, std::source_location location = std::source_location::current())
        : text(format), where(location) {}
    std::string_view text;
    std::source_location where;
  };
  template <class... Args>
  void log(LogFormat format, const Args&... args) const {
    if (!Verbose) return;
    writeLog(format, fmt::make_format_args(args...));
  }

 private:
  Skarnel(std::shared_ptr<Context> context, int socketType, std::int64_t port);

  void writeLog(const LogFormat& format, fmt::format_args args) const;

  // The two-frame send of `message` under `lock_`, waiting for the socket to take it; gives the
  // number of bytes sent.
  base::Result<std::size_t> sendFrames(std::string_view meta, const Frame& data, const Message& message,
                                       const SendLimit& limit);
  // One attempt without waiting; nothing if the socket could not take the message now. A message
  // taken is recorded in the ledger.
  base::Result<std::optional<std::size_t>> trySendFrames(std::string_view meta, const Frame& data,
                                                         const Message& message);

  struct MonitorEvent {
    int number;
    std::uint32_t value;
  };
  // Close's steps; `linger` is how long queued messages may still go out.
  void close(std::chrono::milliseconds linger);

  void monitorConnections(std::stop_token stop);
  base::Result<MonitorEvent> receiveEvent();
  // The receiver count changes only for peers that completed the ZeroMQ handshake.
  void handleEvent(const MonitorEvent& event, bool turnedAway);
  // A receiver's connection ended: what it had not confirmed is counted and kept for
  // LossOfDeparture. Before its departure is counted.
  void countDeparture(const std::optional<ReceiverSockets::Ended>& connection);

  const int socketType_;
  const std::int64_t port_;
  const std::shared_ptr<Context> context_;

  // Guards the data socket: Bind makes it before any Send, Send uses it, Close closes it.
  std::mutex lock_;
  zmq::socket_t socket_;
  // Used by Bind to make it, then by the monitoring thread alone until Close has joined it.
  zmq::socket_t monitor_;

  // Receivers connected as the monitoring thread has counted them; written by it alone, read by
  // Send and through Receivers.
  std::atomic<std::int64_t> receivers_{0};
  std::atomic<std::int64_t> departures_{0};  // the same thread's, counting up
  // The monitoring thread's own view of the connections, used by it alone.
  PeerTracker peers_;
  ReceiverSockets sockets_{port_};

  // Taken after lock_ where both are held (a send records its message), never the other way.
  mutable std::mutex ledgerLock_;
  DeliveryLedger ledger_;  // ledgerLock_
  struct Departure {
    std::int64_t number;
    ReceiverSockets::Ended connection;
    std::uint64_t countedUpTo;  // the stream's position when its loss was counted
  };
  static constexpr std::size_t kKeptDepartures = 16;
  std::deque<Departure> departed_;                   // ledgerLock_; the last kKeptDepartures
  std::atomic<std::int64_t> eventsNotConfirmed_{0};  // the monitoring thread's, counting up
  const std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
  // Set by Close so that a Send waiting for a receiver gives up.
  std::atomic<bool> closing_{false};
  std::jthread monitoring_;
};

}  // namespace skarnel
