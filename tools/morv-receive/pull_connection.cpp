/*
 * Drives a non-blocking socket through idle, connecting and connected, one step for each call of
 * poll. A finished connect queues the greeting, and later calls send what is left of it and read
 * at most one buffer for the reader. Failures on the way lead through drop, which returns both the
 * connection and the reader to their starting state, so that the next attempt begins with a fresh
 * stream.
 */
#include "morv-receive/pull_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace receive {
namespace {

constexpr auto kReconnectInterval = std::chrono::milliseconds(100);

// Rounds up, so that 0.3 ms left waits 1 ms instead of spinning with a timeout of 0. A deadline
// already past gives 0, since a negative value would make ::poll wait without end.
int waitMs(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

}  // namespace

PullConnection::PullConnection(std::string host, std::string port, ZmtpReader& reader, std::size_t bufferBytes)
    : host_(std::move(host)), port_(std::move(port)), reader_(reader), buffer_(bufferBytes) {}

PullConnection::~PullConnection() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status PullConnection::drop(std::optional<std::string> why) {
  // Has to be asked before the reset below, which forgets the message under way.
  const bool cut = reader_.midMessage();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  state_ = State::kIdle;
  nextAttempt_ = Clock::now() + kReconnectInterval;
  outbox_.clear();
  reader_.reset();
  if (why) return base::fail(fmt::format("connection to {}:{} dropped: {}", host_, port_, *why));
  if (cut) return base::fail(fmt::format("connection to {}:{} lost in the middle of a message", host_, port_));
  return {};
}

void PullConnection::startConnecting() {
  // Set before anything can fail, so a name that does not resolve is also tried only every 100 ms.
  nextAttempt_ = Clock::now() + kReconnectInterval;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found) != 0 || found == nullptr) return;
  fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ >= 0) {
    const int rc = ::connect(fd_, found->ai_addr, found->ai_addrlen);
    if (rc == 0) {
      state_ = State::kConnecting;  // finished below, as after a wait
    } else if (errno == EINPROGRESS) {
      state_ = State::kConnecting;
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ::freeaddrinfo(found);
}

void PullConnection::finishConnecting() {
  int error = 0;
  socklen_t size = sizeof error;
  // A non-blocking connect leaves its outcome in SO_ERROR; being writable alone does not mean it
  // succeeded.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    (void)drop(std::nullopt);
    return;
  }
  state_ = State::kConnected;
  outbox_ = ZmtpReader::hello();
}

base::Status PullConnection::readOnce() {
  if (!outbox_.empty()) {
    // The socket may take only a part; the rest stays queued for the next call. MSG_NOSIGNAL turns
    // a closed peer into an error code instead of SIGPIPE.
    const ssize_t sent = ::send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return drop(std::nullopt);
    if (sent > 0) outbox_.erase(0, static_cast<std::size_t>(sent));
  }
  const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
  // The peer closed the stream: drop reports this only if a message was cut.
  if (got == 0) return drop(std::nullopt);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return {};
    return drop(std::nullopt);
  }
  if (auto fed = reader_.feed({buffer_.data(), static_cast<std::size_t>(got)}); !fed) return drop(fed.error().text());
  return {};
}

base::Status PullConnection::poll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (state_ == State::kIdle) {
    const auto now = Clock::now();
    if (now < nextAttempt_) {
      // Sleeps no longer than the caller's timeout: with 20 ms given and 80 ms to go, it returns
      // after 20 ms without connecting.
      std::this_thread::sleep_for(std::min(deadline, nextAttempt_) - now);
      if (Clock::now() < nextAttempt_) return {};
    }
    startConnecting();
    if (state_ == State::kIdle) return {};
  }
  pollfd item{fd_, 0, 0};
  // POLLOUT is asked for only while bytes are queued, because an idle connected socket is nearly
  // always writable and would end every wait at once.
  item.events = state_ == State::kConnecting ? POLLOUT : static_cast<short>(POLLIN | (outbox_.empty() ? 0 : POLLOUT));
  const int ready = ::poll(&item, 1, waitMs(deadline - Clock::now()));
  if (ready <= 0) return {};  // nothing yet, or a signal
  if (state_ == State::kConnecting) {
    finishConnecting();
    return {};
  }
  return readOnce();
}

}  // namespace receive
