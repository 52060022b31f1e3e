#pragma once
// Test support for code that sends through a transport: free TCP ports, a real PULL receiver on
// loopback, and a wait for the receiver count that gives up instead of hanging a broken test.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/eventually.h"

namespace skarnel::testing {

// Generous: only a broken test ever waits this long.
inline constexpr std::chrono::seconds kGuard = testkit::kPatience;

// A TCP socket listening on all addresses at a port the system picked.
class ListeningSocket {
 public:
  ListeningSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot listen on a free port");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket() { ::close(fd_); }
  std::int64_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::int64_t port_ = 0;
};

// A port that was free a moment ago.
inline std::int64_t freePort() { return ListeningSocket().port(); }

// A PULL socket on a context of its own, connected to 127.0.0.1:<port>.
class Receiver {
 public:
  struct Options {
    int receiveHighWaterMark = -1;  // libzmq's default unless set
    int receiveBuffer = -1;
    std::chrono::milliseconds receiveTimeout = kGuard;
  };
  explicit Receiver(std::int64_t port) : Receiver(port, Options{}) {}
  Receiver(std::int64_t port, Options options) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, ZMQ_PULL)) {
    const int timeout = static_cast<int>(options.receiveTimeout.count());
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    if (options.receiveHighWaterMark >= 0) {
      zmq_setsockopt(socket_, ZMQ_RCVHWM, &options.receiveHighWaterMark, sizeof(int));
    }
    if (options.receiveBuffer >= 0) zmq_setsockopt(socket_, ZMQ_RCVBUF, &options.receiveBuffer, sizeof(int));
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    if (zmq_connect(socket_, endpoint.c_str()) != 0) throw std::runtime_error("cannot connect receiver");
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    const int zero = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }

  // The sizes of the frames of the next message, without copying them; empty if none came.
  std::vector<std::size_t> receiveSizes() {
    return receiveEach<std::size_t>([](zmq_msg_t& msg) { return zmq_msg_size(&msg); });
  }

  // The frames of the next message; empty if none came within the guard time.
  std::vector<std::string> receive() {
    return receiveEach<std::string>(
        [](zmq_msg_t& msg) { return std::string(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg)); });
  }

 private:
  // What `take` makes of each frame of the next message; empty if none came.
  template <class T, class Take>
  std::vector<T> receiveEach(Take take) {
    std::vector<T> frames;
    int more = 1;
    while (more != 0) {
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      if (zmq_msg_recv(&msg, socket_, 0) < 0) {
        zmq_msg_close(&msg);
        return {};
      }
      frames.push_back(take(msg));
      more = zmq_msg_more(&msg);
      zmq_msg_close(&msg);
    }
    return frames;
  }

  void* context_;
  void* socket_;
};

using testkit::eventually;

// Whether the transport's receiver count comes to `count` within the patience of `eventually`.
template <class Transport>
[[nodiscard]] bool receiversBecome(const Transport& transport, std::int64_t count) {
  return eventually([&] { return transport.Receivers() == count; });
}

}  // namespace skarnel::testing
