#pragma once
// A receiver's end of the event stream: the connection to the service's data port (ZMTP as a
// PULL socket, pull_connection.h) feeding a SeriesAssembler, which tells its sink what arrives.
//
//   streamclient::StreamClient client("127.0.0.1", "22001", assembler);
//   while (running) if (auto polled = client.poll(100ms); !polled && client.gaveUp()) break;

#include <chrono>
#include <string>

#include "base/error.h"
#include "streamclient/pull_connection.h"
#include "streamclient/series_assembler.h"
#include "streamclient/zmtp_reader.h"

namespace streamclient {

class StreamClient {
 public:
  // `assembler` must outlive the client.
  StreamClient(std::string host, std::string port, SeriesAssembler& assembler,
               PullConnection::Options options = PullConnection::Options{})
      : assembler_(assembler), reader_(assembler), connection_(std::move(host), std::move(port), reader_, options) {}
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Connects where needed, then waits up to `timeout` for the stream's next bytes and hands what
  // they complete to the assembler. A connection that ended badly is a fault of the stream, which
  // the assembler is told and the failure gives (a LastingFault: the sender cannot be used, or
  // its host does not resolve, and no more attempts are made); one that ended between two
  // messages cuts the open series short.
  base::Status poll(std::chrono::milliseconds timeout) {
    const bool wasConnected = connection_.connected();
    auto polled = connection_.poll(timeout);
    if (!polled) {
      assembler_.streamFault(polled.error().text());
    } else if (wasConnected && !connection_.connected()) {
      assembler_.connectionLost();
    }
    return polled;
  }

  bool connected() const { return connection_.connected(); }
  bool handshaken() const { return connection_.handshaken(); }
  const std::string& lastSeen() const { return connection_.lastSeen(); }
  bool gaveUp() const { return connection_.gaveUp(); }
  std::string endpoint() const { return connection_.endpoint(); }

 private:
  SeriesAssembler& assembler_;
  ZmtpReader reader_;
  PullConnection connection_;
};

}  // namespace streamclient
