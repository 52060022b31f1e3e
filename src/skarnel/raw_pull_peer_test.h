#pragma once
// A ZeroMQ PULL peer on a bare TCP socket, for tests that need what a libzmq socket hides: the
// exact bytes that came, reads that stop at a message's end, what the kernel still holds unread,
// and a connection that ends the way a killed process's does (reset, with data unread).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skarnel::testing {

class RawPullPeer {
 public:
  // Connects to 127.0.0.1:<port> and completes the ZMTP 3 handshake as a PULL socket. A
  // `receiveBuffer` above 0 is set before connecting, to keep what the kernel takes ahead small.
  explicit RawPullPeer(std::int64_t port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect";
      return;
    }
    std::string greeting(64, '\0');
    greeting[0] = '\xff';
    greeting[9] = '\x7f';
    greeting[10] = 3;  // ZMTP 3.0
    greeting.replace(12, 4, "NULL");
    const std::string ready = std::string("\x04\x1a\x05READY\x0bSocket-Type", 20) + std::string("\0\0\0\x04PULL", 8);
    const std::string hello = greeting + ready;
    if (::write(fd_, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) ADD_FAILURE() << "no hello";
    // The socket's greeting, then its READY command.
    if (!read(64) || !readFrame()) ADD_FAILURE() << "no handshake from the socket";
  }
  RawPullPeer(const RawPullPeer&) = delete;
  RawPullPeer& operator=(const RawPullPeer&) = delete;
  ~RawPullPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The frames of the next message; nothing if none began within `timeout` or the connection
  // failed.
  std::optional<std::vector<std::string>> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    pollfd item{fd_, POLLIN, 0};
    if (::poll(&item, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<std::string> frames;
    for (;;) {
      auto frame = readFrame();
      if (!frame) return std::nullopt;
      if ((frame->flags & kCommand) != 0) continue;
      frames.push_back(std::move(frame->body));
      if ((frame->flags & kMore) == 0) return frames;
    }
  }

  // Every byte that came so far, the handshake's too.
  std::uint64_t bytesReceived() const { return received_; }
  // Bytes the kernel took for this peer that it has not read.
  std::uint64_t unread() const {
    int queued = 0;
    ::ioctl(fd_, FIONREAD, &queued);
    return static_cast<std::uint64_t>(queued);
  }

  // The bytes the kernel took for this peer that it has not read, left where they are.
  std::string peekUnread() const {
    std::string bytes(unread(), '\0');
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }

  // Ends the connection as a killed process's ends when data is still unread: with a reset.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  static constexpr unsigned char kMore = 0x01;
  static constexpr unsigned char kLong = 0x02;
  static constexpr unsigned char kCommand = 0x04;

  struct Frame {
    unsigned char flags;
    std::string body;
  };

  std::optional<std::string> read(std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd_, bytes.data() + got, size - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    received_ += size;
    return bytes;
  }

  std::optional<Frame> readFrame() {
    const auto flags = read(1);
    if (!flags) return std::nullopt;
    const auto flag = static_cast<unsigned char>((*flags)[0]);
    const auto length = read((flag & kLong) != 0 ? 8 : 1);
    if (!length) return std::nullopt;
    std::uint64_t size = 0;
    for (const char c : *length) size = (size << 8) | static_cast<unsigned char>(c);
    auto body = read(size);
    if (!body) return std::nullopt;
    return Frame{flag, std::move(*body)};
  }

  int fd_;
  std::uint64_t received_ = 0;
};

}  // namespace skarnel::testing
