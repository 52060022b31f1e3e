#include "support/zmq_sender.h"

#include <zmq.h>

#include <cstdint>
#include <string>

namespace e2e {
namespace {

void setInt(void* socket, int option, std::int64_t value) {
  const auto v = static_cast<int>(value);
  zmq_setsockopt(socket, option, &v, sizeof v);
}

}  // namespace

ZmqSender::ZmqSender(Options options) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, ZMQ_PUSH)) {
  setInt(socket_, ZMQ_SNDTIMEO, options.sendTimeout.count());
  setInt(socket_, ZMQ_LINGER, options.linger.count());
  if (options.host.starts_with('[')) setInt(socket_, ZMQ_IPV6, 1);
  if (options.setUp) options.setUp(socket_);
  const std::string address =
      "tcp://" + options.host + ":" + (options.port == 0 ? std::string("*") : std::to_string(options.port));
  if (zmq_bind(socket_, address.c_str()) != 0) {
    bindError_ = "cannot bind " + address + ": " + zmq_strerror(zmq_errno());
    return;
  }
  bound_ = true;
  char endpoint[256] = {};
  std::size_t size = sizeof endpoint;
  zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, endpoint, &size);
  const std::string text = endpoint;
  port_ = std::stoi(text.substr(text.rfind(':') + 1));
}

ZmqSender::~ZmqSender() {
  zmq_close(socket_);
  zmq_ctx_term(context_);
}

bool ZmqSender::send(const Frames& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const int flags = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
    if (zmq_send(socket_, frames[i].data(), frames[i].size(), flags) < 0) return false;
  }
  return true;
}

}  // namespace e2e
