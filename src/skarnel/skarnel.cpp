#include "skarnel/skarnel.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "base/log.h"

namespace skarnel {
namespace {

// Any domain will do: setting one is what makes libzmq refuse unversioned peers.
constexpr std::string_view kZapDomain = "morv-stream";

// How long Send waits for the socket in one go before it looks again at the receiver count and
// at Close. Long enough for the monitoring thread to count a connection whose event is on its way.
constexpr long kSendSliceMilliseconds = 20;

// A zero-copy data frame while libzmq holds it, with the events it carries.
struct HeldFrame {
  std::shared_ptr<const void> owner;
  std::int64_t events;
  std::shared_ptr<Skarnel::Delivery> delivery;
};

// Frees the transport's reference to a zero-copy data frame once libzmq is done with it (on
// libzmq's I/O thread once it was written to the connection, or in zmq_msg_close if the frame
// was never sent or is dropped), and counts it as no longer held.
void releaseFrame(void* /*data*/, void* hint) {
  auto* held = static_cast<HeldFrame*>(hint);
  held->delivery->eventsHeld.fetch_sub(held->events);
  held->delivery->framesReleased.fetch_add(1);
  delete held;
}

// libzmq gives a frame's byte count as an int, cut to INT_MAX for larger frames: a count of
// INT_MAX stands for any frame of at least that size.
std::size_t sentBytes(std::size_t reported, std::size_t size) {
  constexpr auto kCut = static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (reported == kCut && size >= kCut) return size;
  return reported;
}

// Closing otherwise keeps libzmq's default linger: the context's termination then waits until
// queued messages are delivered. A `linger` bounds that wait (0 drops them), for a transport that
// is being torn down while its receiver may never read again.
void closeSocket(zmq::socket_t& socket, std::chrono::milliseconds linger) {
  if (!socket) return;
  const int ms = static_cast<int>(std::min<std::int64_t>(linger.count(), std::numeric_limits<int>::max()));
  zmq_setsockopt(socket.handle(), ZMQ_LINGER, &ms, sizeof ms);
  socket.close();
}

}  // namespace

base::Result<std::unique_ptr<Skarnel>> Skarnel::New(std::int64_t port, SocketType socketType) {
  auto context = Context::New(/*repeatInterrupted=*/true);
  if (!context) return base::fail("could not create new context", context.error());
  return NewWithContext(std::move(*context), port, socketType);
}

base::Result<std::unique_ptr<Skarnel>> Skarnel::NewWithContext(std::shared_ptr<Context> context, std::int64_t port,
                                                               SocketType socketType) {
  const int type = toZmqType(socketType);
  return std::unique_ptr<Skarnel>(new Skarnel(std::move(context), type, port));
}

Skarnel::Skarnel(std::shared_ptr<Context> context, int socketType, std::int64_t port)
    : socketType_(socketType), port_(port), context_(std::move(context)) {}

Skarnel::~Skarnel() { Close(); }

base::Status Skarnel::Bind() {
  const std::string endpoint = fmt::format("tcp://*:{}", port_);

  std::lock_guard guard(lock_);
  auto socket = context_->call([&] { return zmq::socket_t(context_->native(), socketType_); });
  if (!socket) return base::fail("could not create new data socket", socket.error());
  socket_ = std::move(*socket);

  // With a ZAP domain set (and no ZAP handler, which the NULL mechanism does not need) libzmq
  // refuses peers that send no ZeroMQ 3 greeting, such as an HTTP or TLS client, instead of
  // taking them for unversioned ZeroMQ peers and sending them a share of the messages.
  if (auto set = context_->call([&] { socket_.set(zmq::sockopt::zap_domain, kZapDomain); }); !set) {
    return base::fail("could not refuse peers without a ZeroMQ greeting", set.error());
  }

  // The monitor is attached and read before the socket listens, so that it sees every peer.
  // cppzmq's monitor_t would run its own loop; the transport reads the events itself.
  const std::string monitorEndpoint(kMonitorEndpoint);
  if (auto attached = context_->call([&] {
        if (zmq_socket_monitor(socket_.handle(), monitorEndpoint.c_str(), ZMQ_EVENT_ALL) != 0) throw zmq::error_t();
      });
      !attached) {
    return base::fail("could not setup monitor callback adress", attached.error());
  }

  auto monitor = context_->call([&] { return zmq::socket_t(context_->native(), zmq::socket_type::pair); });
  if (!monitor) return base::fail("could not create monitor socket", monitor.error());
  monitor_ = std::move(*monitor);

  if (auto connected = context_->call([&] { monitor_.connect(monitorEndpoint); }); !connected) {
    return base::fail("streamer could not connect monitor socket to target", connected.error());
  }

  if (auto bound = context_->call([&] { socket_.bind(endpoint); }); !bound) {
    return base::fail("could not bind to data socket for publishing", bound.error());
  }
  log("streamer data socket bound to {}", endpoint);
  log("streamer monitor connected to {}", monitorEndpoint);

  monitoring_ = std::jthread([this](std::stop_token stop) { monitorConnections(std::move(stop)); });
  return {};
}

base::Status Skarnel::Send(const Message& message, const SendLimit& limit) {
  // Serialised outside the lock, so senders only queue for the socket itself.
  auto meta = message.SerializeMeta();
  if (!meta) return base::fail("could not serialize meta data part", meta.error());
  auto data = message.SerializeData();
  if (!data) return base::fail("could not serialize data part", data.error());
  const std::size_t expected = meta->size() + data->size();

  base::Result<std::size_t> sent;
  {
    std::lock_guard guard(lock_);
    sent = sendFrames(meta->view(), *data, message, limit);
    if (!sent && isEINTR(sent.error())) {
      log("EINTR catched. Trying again, once");
      sent = sendFrames(meta->view(), *data, message, limit);
    }
  }
  if (!sent) return std::unexpected(sent.error());
  if (*sent != expected) {
    return base::fail(fmt::format("zmq socket didnt send all bytes, expected {}, got {}", expected, *sent));
  }
  return {};
}

base::Result<std::size_t> Skarnel::sendFrames(std::string_view meta, const Frame& data, const Message& message,
                                              const SendLimit& limit) {
  if (!socket_) return std::unexpected(zmqError(ENOTSOCK));
  // Waiting in slices instead of a blocking send: a blocking send would wait for ever for a
  // receiver that is not there. While one is connected, its full queue is back-pressure and the
  // wait goes on.
  // A limit that has passed still lets a message go that the socket takes at once.
  for (;;) {
    if (closing_.load()) return base::fail("transport closed");
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLOUT, 0};
    const auto ready =
        context_->call([&] { return zmq::poll(&item, 1, std::chrono::milliseconds(kSendSliceMilliseconds)); });
    if (!ready) return std::unexpected(ready.error());
    if (*ready > 0 && (item.revents & ZMQ_POLLOUT) != 0) {
      // Sent even when the monitoring thread has not counted the receiver yet: the socket says
      // that one is there.
      auto sent = trySendFrames(meta, data, message);
      if (!sent) return std::unexpected(sent.error());
      if (const std::optional<std::size_t> bytes = *sent) return *bytes;
      continue;  // the receiver left between the poll and the send
    }
    if (receivers_.load() <= 0) return base::fail("no receiver connected");
    if (limit.stop.stop_requested()) return base::fail("send abandoned: stop requested");
    if (std::chrono::steady_clock::now() >= limit.deadline) {
      return base::fail("send abandoned: the receiver did not take the message in time");
    }
  }
}

base::Result<std::optional<std::size_t>> Skarnel::trySendFrames(std::string_view meta, const Frame& data,
                                                                const Message& message) {
  const std::int64_t events = message.CarriedEvents();
  auto metaMsg = context_->call([&] { return zmq::message_t(meta.data(), meta.size()); });
  if (!metaMsg) return std::unexpected(metaMsg.error());

  // The data part, usually a whole batch, goes to libzmq without a copy: libzmq keeps the frame's
  // owner alive through a reference of its own until the bytes are on the wire.
  zmq::message_t dataMsg;
  if (!data.empty()) {
    auto* held = new HeldFrame{data.owner(), events, delivery_};
    auto made =
        context_->call([&] { return zmq::message_t(const_cast<char*>(data.data()), data.size(), releaseFrame, held); });
    if (!made) {
      delete held;
      return std::unexpected(made.error());
    }
    dataMsg = std::move(*made);
    delivery_->eventsHeld.fetch_add(events);
  }

  // cppzmq gives no result for a socket that cannot take a frame now (EAGAIN).
  const auto metaSent =
      context_->call([&] { return socket_.send(*metaMsg, zmq::send_flags::sndmore | zmq::send_flags::dontwait); });
  if (!metaSent) return std::unexpected(metaSent.error());
  const std::optional<std::size_t> metaBytes = *metaSent;
  if (!metaBytes) return std::nullopt;
  const auto dataSent = context_->call([&] { return socket_.send(dataMsg, zmq::send_flags::dontwait); });
  if (!dataSent) return std::unexpected(dataSent.error());
  // A PUSH socket that cannot take the second frame has lost its receiver and rolled back the
  // first: the whole message goes again.
  const std::optional<std::size_t> dataBytes = *dataSent;
  if (!dataBytes) return std::nullopt;
  {
    std::lock_guard guard(ledgerLock_);
    ledger_.record(wireBytes(meta.size(), data.size()), message.IsBatch(), events);
  }
  return sentBytes(*metaBytes, meta.size()) + sentBytes(*dataBytes, data.size());
}

std::uint64_t Skarnel::StreamPosition() const {
  std::lock_guard guard(ledgerLock_);
  return ledger_.position();
}

std::optional<DepartureLoss> Skarnel::LossOfDeparture(std::int64_t departure, std::uint64_t since) const {
  std::lock_guard guard(ledgerLock_);
  const auto it =
      std::find_if(departed_.begin(), departed_.end(), [&](const Departure& d) { return d.number == departure; });
  if (it == departed_.end()) return std::nullopt;
  const std::uint64_t start = it->connection.start;
  const std::optional<std::uint64_t> confirmed = it->connection.confirmed;
  if (!confirmed) return std::nullopt;
  return DepartureLoss{
      .unconfirmed = ledger_.unconfirmed(start, *confirmed, since),
      .eventsAfterDeparture = ledger_.unconfirmed(start, *confirmed, std::max(since, it->countedUpTo)).events};
}

void Skarnel::Close() { close(std::chrono::milliseconds(0)); }

void Skarnel::CloseDelivering(const DeliveryBound& bound) {
  const auto start = std::chrono::steady_clock::now();
  auto lastProgress = start;
  auto released = delivery_->framesReleased.load();
  while (delivery_->eventsHeld.load() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= bound.total) break;
    if (const auto r = delivery_->framesReleased.load(); r != released) {
      released = r;
      lastProgress = now;
    } else if (now - lastProgress >= bound.stalled) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What is still held will not reach a receiver; a frame written in the last moments of the
  // linger is counted all the same, so the count is an upper bound.
  if (const std::int64_t held = delivery_->eventsHeld.load(); held > 0) {
    base::log("ERROR: {} events not delivered: the receiver had not taken them when the transport closed", held);
  }
  close(bound.linger);
  if (context_.use_count() == 1) context_->terminate();
}

void Skarnel::close(std::chrono::milliseconds linger) {
  closing_.store(true);
  monitoring_.request_stop();
  {
    // Dropping what no receiver took (linger 0) keeps the context's termination from waiting
    // for a receiver that may never read again. Closing the socket also detaches its monitor,
    // and the last event libzmq sends then wakes the monitoring thread out of its receive.
    // (Detaching the monitor first with zmq_socket_monitor(socket, nullptr, 0) can leave the
    // context's termination hanging when messages are still queued.)
    std::lock_guard guard(lock_);
    closeSocket(socket_, linger);
  }
  if (monitoring_.joinable()) monitoring_.join();
  closeSocket(monitor_, std::chrono::milliseconds(0));
}

void Skarnel::writeLog(const LogFormat& format, fmt::format_args args) const {
  std::string message;
  try {
    if (LogKey.empty()) {
      message = fmt::vformat(format.text, args);
    } else {
      // The key becomes part of the format, as the log function has always treated it.
      message = fmt::vformat(fmt::format("{}: {}", LogKey, format.text), args);
    }
  } catch (const fmt::format_error&) {
    // A key with braces of its own is not a valid format; the line is still worth writing.
    message = fmt::format("{}: {}", LogKey, fmt::vformat(format.text, args));
  }
  base::detail::writeLogLine(format.where, message);
}

}  // namespace skarnel
