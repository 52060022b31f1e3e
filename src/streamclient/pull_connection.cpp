#include "streamclient/pull_connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/errno_text.h"

namespace streamclient {
namespace {

constexpr auto kReconnectInterval = std::chrono::milliseconds(100);

int waitMs(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000);
}

base::Error lasting(std::string text) { return base::Error(std::move(text), std::make_shared<const LastingFault>()); }

}  // namespace

PullConnection::PullConnection(std::string host, std::string port, ZmtpReader& reader, Options options)
    : host_(std::move(host)),
      port_(std::move(port)),
      reader_(reader),
      options_(options),
      buffer_(options.bufferBytes) {}

PullConnection::~PullConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::string PullConnection::endpoint() const {
  return host_.find(':') != std::string::npos ? fmt::format("tcp://[{}]:{}", host_, port_)
                                              : fmt::format("tcp://{}:{}", host_, port_);
}

base::Status PullConnection::drop(std::optional<base::Error> why) {
  const bool cut = reader_.midMessage();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state_ = why && why->find<LastingFault>() != nullptr ? State::kGaveUp : State::kIdle;
  nextAttempt_ = Clock::now() + kReconnectInterval;
  reader_.reset();
  if (why) return base::fail(fmt::format("connection to {} dropped", endpoint()), *why);
  if (cut) return base::fail(fmt::format("connection to {} lost in the middle of a message", endpoint()));
  return {};
}

// How the peer left decides whether that is worth a word: between two messages a sender may go
// away and come back, and so may one that had not said anything yet; one that closes in the
// middle of its handshake has refused us or is no sender.
base::Status PullConnection::gone() {
  if (!reader_.ready()) lastSeen_ = "closed before its handshake";
  if (reader_.ready() || !heardAny_) return drop(std::nullopt);
  if (reader_.greetingBytes() < 64) {
    return drop(base::Error(
        fmt::format("the sender closed the connection during its greeting ({} of 64 bytes)", reader_.greetingBytes())));
  }
  return drop(base::Error("the sender closed the connection after its greeting, before its READY command"));
}

base::Status PullConnection::connectFailed(int error, bool onlyAddress) {
  lastSeen_ = error == ECONNREFUSED                           ? "connection refused"
              : error == EHOSTUNREACH || error == ENETUNREACH ? "no route to host"
                                                              : base::errnoText(error);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state_ = State::kIdle;
  // Nobody listening yet is the usual start; with more than one address the next one may answer.
  if (error == ECONNREFUSED || !onlyAddress) return {};
  return base::fail(fmt::format("cannot connect to {}: {}", endpoint(), base::errnoText(error)));
}

base::Status PullConnection::startConnecting() {
  nextAttempt_ = Clock::now() + kReconnectInterval;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found); rc != 0 || found == nullptr) {
    const std::string text =
        fmt::format("cannot resolve host {}: {}", host_, rc != 0 ? ::gai_strerror(rc) : "no address");
    lastSeen_ = "host not resolved";
    // A name server that cannot be asked just now may answer later; a name that does not exist will not.
    if (rc == EAI_AGAIN || rc == EAI_SYSTEM || rc == EAI_MEMORY) return base::fail(text);
    state_ = State::kGaveUp;
    return std::unexpected(lasting(text));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  unsigned count = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) ++count;
  const addrinfo* address = found;
  for (unsigned i = attempt_++ % count; i > 0; --i) address = address->ai_next;
  onlyAddress_ = count == 1;

  fd_ = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return connectFailed(errno, onlyAddress_);
  if (::connect(fd_, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) {
    return connectFailed(errno, onlyAddress_);
  }
  state_ = State::kConnecting;  // finished once the socket is writable, even when it connected at once
  attemptAt_ = Clock::now();
  return {};
}

base::Status PullConnection::finishConnecting() {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return connectFailed(error, onlyAddress_);
  state_ = State::kConnected;
  attemptAt_ = lastHeard_ = Clock::now();
  heardAny_ = false;
  return writeOnce();
}

base::Status PullConnection::writeOnce() {
  const std::string_view due = reader_.outgoing();
  if (due.empty()) return {};
  const ssize_t sent = ::send(fd_, due.data(), due.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent > 0) {
    reader_.sent(static_cast<std::size_t>(sent));
  } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
    // The peer takes nothing more. Whatever it sent before it closed is still to be read, and
    // the read tells how the connection ended.
    reader_.sent(due.size());
  }
  return {};
}

base::Status PullConnection::readOnce() {
  const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
  if (got == 0) return gone();
  if (got < 0) return errno == EAGAIN || errno == EINTR ? base::Status{} : gone();
  heardAny_ = true;
  lastHeard_ = Clock::now();
  if (auto fed = reader_.feed({buffer_.data(), static_cast<std::size_t>(got)}); !fed) return drop(fed.error());
  if (reader_.ready()) lastSeen_.clear();
  return writeOnce();  // a PONG goes out at once, not after the next bytes came
}

// A handshake that does not finish, or a sender silent for longer than its PINGs allow.
base::Status PullConnection::overdue(Clock::time_point now) {
  if (state_ == State::kConnecting && now - attemptAt_ >= options_.handshakeTimeout) {
    lastSeen_ = "no answer";
    return drop(base::Error(
        fmt::format("cannot connect to {}: no answer in {}", endpoint(), seconds(options_.handshakeTimeout))));
  }
  if (state_ != State::kConnected) return {};
  if (!reader_.ready() && now - attemptAt_ >= options_.handshakeTimeout) {
    lastSeen_ = "no handshake";
    const std::size_t greeting = reader_.greetingBytes();
    const std::string text =
        greeting == 0   ? fmt::format("the sender sent no greeting in {}", seconds(options_.handshakeTimeout))
        : greeting < 64 ? fmt::format("the sender sent {} of the 64 bytes of its greeting in {}", greeting,
                                      seconds(options_.handshakeTimeout))
                        : fmt::format("the sender sent no READY command in {}", seconds(options_.handshakeTimeout));
    return drop(base::Error(text));
  }
  if (reader_.ready() && reader_.peerTtl().count() > 0 && now - lastHeard_ > reader_.peerTtl()) return gone();
  return {};
}

base::Status PullConnection::poll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (state_ == State::kGaveUp) {
    std::this_thread::sleep_for(timeout);
    return {};
  }
  if (state_ == State::kIdle) {
    const auto now = Clock::now();
    if (now < nextAttempt_) {
      std::this_thread::sleep_for(std::min(deadline, nextAttempt_) - now);
      if (Clock::now() < nextAttempt_) return {};
    }
    if (auto started = startConnecting(); !started || state_ != State::kConnecting) return started;
  }
  auto wake = std::min(deadline, attemptAt_ + options_.handshakeTimeout);
  if (reader_.ready()) {
    wake = deadline;
    if (reader_.peerTtl().count() > 0)
      wake = std::min(wake, lastHeard_ + reader_.peerTtl() + std::chrono::milliseconds(1));
  }
  pollfd item{fd_, 0, 0};
  item.events =
      static_cast<short>(state_ == State::kConnecting ? POLLOUT : POLLIN | (reader_.outgoing().empty() ? 0 : POLLOUT));
  const int ready = ::poll(&item, 1, waitMs(wake - Clock::now()));
  if (ready > 0) {
    base::Status status;
    if (state_ == State::kConnecting) {
      status = finishConnecting();
    } else if ((item.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      status = readOnce();
    } else {
      status = writeOnce();
    }
    if (!status) return status;
  }
  return overdue(Clock::now());  // also after a read, so that a trickle does not hold off the time-out
}

}  // namespace streamclient
