#pragma once
// Stray peers of every kind met on a data port, for tests of the transport and of the service:
// port scans, clients of other protocols, ZeroMQ sockets of other types. Each kind comes with the
// event sequences libzmq gives for it on the transport's socket.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace skarnel::testing {

// A plain TCP connection to 127.0.0.1:<port>, closed with the object.
class BareConnection {
 public:
  explicit BareConnection(std::int64_t port, const std::string& greeting = "")
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "cannot connect";
    if (!greeting.empty()) (void)!::write(fd_, greeting.data(), greeting.size());
  }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;
  ~BareConnection() { ::close(fd_); }

 private:
  int fd_;
};

// A ZeroMQ socket of another type than PULL, connected to 127.0.0.1:<port>.
class ZmqPeer {
 public:
  ZmqPeer(std::int64_t port, int type) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, type)) {
    if (type == ZMQ_SUB) zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0);
    zmq_connect(socket_, ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
  }
  ZmqPeer(const ZmqPeer&) = delete;
  ZmqPeer& operator=(const ZmqPeer&) = delete;
  ~ZmqPeer() {
    const int zero = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }

 private:
  void* context_;
  void* socket_;
};

// A ZeroMQ 3.0 greeting asking for the CURVE mechanism, which the service's socket does not
// speak: the handshake fails with a protocol error.
inline std::string curveGreeting() {
  std::string greeting(64, '\0');
  greeting[0] = '\xff';
  greeting[8] = '\x01';
  greeting[9] = '\x7f';
  greeting[10] = '\x03';
  greeting.replace(12, 5, "CURVE");
  return greeting;
}

// The start of a TLS ClientHello.
inline const std::string kTlsHello("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11);
inline const std::string kHttpRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Every kind of stray peer met on a data port, with the event sequences libzmq may give for it
// after its ACCEPTED, up to its DISCONNECTED. Those that send something are dropped by libzmq at
// once; a silent one stays until it closes. A ZeroMQ peer of another type refuses the socket too,
// so whether a failed handshake is reported depends on which side closes first.
inline const std::vector<int> kDropped = {ZMQ_EVENT_DISCONNECTED};
inline const std::vector<int> kFailedThenDropped = {ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL, ZMQ_EVENT_DISCONNECTED};
struct StrayKind {
  const char* name;
  int zmqType = -1;  // a ZeroMQ socket of this type, else a bare TCP connection
  std::string bytes;
  std::vector<std::vector<int>> sequences;
};
inline const std::vector<StrayKind>& strayKinds() {
  static const std::vector<StrayKind> kinds = {
      {"silent TCP peer", -1, "", {kFailedThenDropped}},
      {"CURVE greeting", -1, curveGreeting(), {{ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL, ZMQ_EVENT_DISCONNECTED}}},
      {"one byte 0x00", -1, std::string(1, '\0'), {kDropped}},
      {"TLS ClientHello", -1, kTlsHello, {kDropped}},
      {"HTTP request held open", -1, kHttpRequest, {kDropped}},
      {"ZeroMQ DEALER", ZMQ_DEALER, "", {kDropped, kFailedThenDropped}},
      {"ZeroMQ SUB", ZMQ_SUB, "", {kDropped, kFailedThenDropped}},
      {"ZeroMQ PUSH", ZMQ_PUSH, "", {kDropped, kFailedThenDropped}},
  };
  return kinds;
}

// One stray peer of a kind, connected while the object lives.
class StrayPeer {
 public:
  StrayPeer(std::int64_t port, const StrayKind& kind) {
    if (kind.zmqType >= 0) {
      zmq_ = std::make_unique<ZmqPeer>(port, kind.zmqType);
    } else {
      bare_ = std::make_unique<BareConnection>(port, kind.bytes);
    }
  }

 private:
  std::unique_ptr<ZmqPeer> zmq_;
  std::unique_ptr<BareConnection> bare_;
};

}  // namespace skarnel::testing
