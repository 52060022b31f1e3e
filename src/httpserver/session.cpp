/*
 * Serves one connection as a chain of asynchronous steps: read the header, read the body if there
 * is one, call the handler, write the response, then read again or close. The completion handlers
 * hold a shared_ptr to the session, so it lives as long as an operation is pending, and it must be
 * owned by a shared_ptr before run is called. Read and write errors meet in fail, which either
 * answers with a refusal or closes the socket. A refusal closes in two stages, sending the end of
 * the stream first and draining input for a while.
 */
#include "httpserver/session.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.h"
#include "httpserver/mux.h"

namespace httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Errors that only mean the client went away.
bool isDisconnect(beast::error_code ec) {
  // The socket's own closing also ends up here: operation_aborted is what a pending operation
  // reports then.
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

}  // namespace

// The timer takes its executor from socket_, not from the moved-from parameter, which relies on
// socket_ being declared before it.
session::session(asio::ip::tcp::socket socket, const Handler& handler)
    : socket_(std::move(socket)), handler_(handler), lingerTimer_(socket_.get_executor()) {}

void session::run() { doRead(); }

void session::doRead() {
  // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept,
  // since it may already hold the start of a pipelined request.
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(kMaxBodyBytes);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onReadHeader(ec); });
}

void session::onReadHeader(beast::error_code ec) {
  if (ec) return fail(ec, "read");
  const auto& message = parser_->get();
  // True when the message has no body; there is nothing more to read and no need for a 100
  // Continue.
  if (parser_->is_done()) return handle();
  if (message.version() >= 11 && beast::iequals(message[http::field::expect], "100-continue")) {
    // The body is read only after this write, because the client may hold it back until then.
    // kContinue is static, so the buffer stays valid throughout.
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code writeEc, std::size_t) {
                        if (writeEc) return self->fail(writeEc, "write");
                        self->doReadBody();
                      });
    return;
  }
  doReadBody();
}

void session::doReadBody() {
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void session::onRead(beast::error_code ec) {
  if (ec) return fail(ec, "read");
  handle();
}

void session::handle() {
  const auto& message = parser_->get();
  const auto target = parseTarget(message.target());
  if (!target) return refuse(http::status::bad_request);

  // The request refers to data inside parser_, which therefore must not be replaced before the
  // handler returns.
  const Request req{
      .method = message.method_string(),
      .target = message.target(),
      .path = target->path,
      .query = target->query,
      .body = message.body(),
  };
  res_ = Response(http::status::ok, message.version());
  try {
    handler_(res_, req);
  } catch (const std::exception& e) {
    // Handlers report failures as replies; this is a fault, kept to this one connection.
    base::log("http: handler of {} {} failed: {}", req.method, req.target, e.what());
    return refuse(http::status::internal_server_error);
  }
  close_ = !message.keep_alive();
  res_.keep_alive(!close_);
  // Set before the body is cleared, so that a HEAD reply states the length a GET would have.
  res_.content_length(res_.body().size());
  if (message.method() == http::verb::head) res_.body().clear();
  doWrite();
}

void session::refuse(http::status code) {
  res_ = Response(code, 11);
  res_.set(http::field::content_type, "text/plain; charset=utf-8");
  res_.body() = std::to_string(static_cast<unsigned>(code)) + " " + std::string(http::obsolete_reason(code));
  res_.keep_alive(false);
  res_.content_length(res_.body().size());
  close_ = true;
  linger_ = true;
  doWrite();
}

void session::doWrite() {
  // The write refers to res_, which must stay unchanged until onWrite.
  http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
}

void session::onWrite(beast::error_code ec) {
  if (ec) return fail(ec, "write");
  if (close_) return doClose();
  doRead();
}

void session::doClose() {
  beast::error_code ec;
  // Ends only the sending side: the client sees the end after the reply while its own bytes can
  // still be read.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!linger_ || ec) {
    socket_.close(ec);
    return;
  }
  lingerTimer_.expires_after(kLingerTime);
  // Runs on expiry and on cancellation alike; closing a closed socket does no harm. On expiry the
  // close aborts the pending read in doDrain.
  lingerTimer_.async_wait([self = shared_from_this()](beast::error_code) {
    beast::error_code ignored;
    self->socket_.close(ignored);
  });
  doDrain();
}

void session::doDrain() {
  socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->lingerTimer_.cancel();
      beast::error_code ignored;
      self->socket_.close(ignored);
      return;
    }
    self->doDrain();
  });
}

void session::fail(beast::error_code ec, const char* what) {
  // The two limits come first because they share the parser's error category and would otherwise
  // be answered with 400.
  if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large);
  if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
  // end_of_stream and partial_message belong to that category too, so a client that left must be
  // told apart before a refusal is tried.
  const bool disconnect = isDisconnect(ec);
  // Every other complaint of the parser means a malformed request.
  if (!disconnect && ec.category() == http::make_error_code(http::error::bad_method).category()) {
    return refuse(http::status::bad_request);
  }
  if (!disconnect) base::log("http: {} failed: {}", what, ec.message());
  beast::error_code ignored;
  socket_.close(ignored);
}

}  // namespace httpserver
