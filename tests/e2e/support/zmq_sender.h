#pragma once
// The sending end of a data stream for tests of morv-receive: a bound libzmq PUSH socket on a
// loopback address, on a context of its own, that sends multi-frame messages.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// The frames of one message, in order.
using Frames = std::vector<std::string>;

struct ZmqSenderOptions {
  // Where to bind: an IPv4 address, or an IPv6 one in brackets ("[::1]"), which makes the socket
  // an IPv6 one.
  std::string host = "127.0.0.1";
  // 0: a free port that the system picks.
  int port = 0;
  // Called with the socket before the bind, to set further options on it.
  std::function<void(void* socket)> setUp = nullptr;
  // How long closing waits to deliver what the socket still holds: 0 drops it, as a sender that
  // crashes does; a few seconds deliver it, as a sender process that ends does.
  std::chrono::milliseconds linger{0};
  // How long a send waits for room: a connected receiver whose queue is not full.
  std::chrono::milliseconds sendTimeout{20'000};
};

class ZmqSender {
 public:
  using Options = ZmqSenderOptions;

  explicit ZmqSender(Options options = {});
  ~ZmqSender();
  ZmqSender(const ZmqSender&) = delete;
  ZmqSender& operator=(const ZmqSender&) = delete;

  // Whether the bind succeeded; if not, bindError() says why.
  bool bound() const { return bound_; }
  const std::string& bindError() const { return bindError_; }
  // The port the socket is bound to; 0 when it is not bound.
  int port() const { return port_; }

  // Sends the frames as one message; false if a frame could not be sent within the send timeout.
  bool send(const Frames& frames);

 private:
  void* context_;
  void* socket_;
  bool bound_ = false;
  std::string bindError_;
  int port_ = 0;
};

}  // namespace e2e
