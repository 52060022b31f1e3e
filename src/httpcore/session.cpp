/*
 * Drives one connection as a chain of asynchronous steps: wait for bytes, read header and body,
 * call the handler, write the reply, then wait again or close. Pending operations capture a
 * shared_ptr to the session, so it is destroyed once nothing is outstanding. Read and write errors
 * meet in fail, which sends a refusal or closes the socket. The shared context holds the counters
 * and the idle list, from which another thread can pick a connection to close; that request is
 * posted to the session's own executor.
 */
#include "httpcore/session.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "base/log.h"
#include "httpcore/framing.h"
#include "httpcore/json_error.h"

namespace httpcore {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kReadChunk = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Errors that only mean the client went away, or was sent away by a deadline.
bool isDisconnect(beast::error_code ec) {
  // operation_aborted is also what a pending read gets when closeIfIdle closes the socket under
  // it.
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == beast::error::timeout;
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, std::shared_ptr<SessionContext> context, bool overCap)
    : stream_(std::move(socket)), context_(std::move(context)), overCap_(overCap) {}

Session::~Session() {
  unlistIdle();
  // Lowering makingRoom before serving leaves their difference briefly one too high rather than
  // one too low, so a newcomer is not let in early.
  if (makingRoom_.load()) context_->makingRoom.fetch_sub(1);
  (overCap_ ? context_->refusing : context_->serving).fetch_sub(1);
}

bool SessionContext::closeLongestIdle() {
  // Declared outside the locked block: if this becomes the last reference, ~Session takes
  // idleMutex itself and would deadlock while the lock is held.
  std::shared_ptr<Session> longest;
  {
    std::lock_guard lock(idleMutex);
    while (!longest && !idle.empty()) {
      longest = idle.front().lock();
      // pop_front invalidates the stored iterator, so it is cleared under the same lock; otherwise
      // unlistIdle would erase an element already gone.
      if (longest) longest->idleEntry_.reset();
      idle.pop_front();
    }
  }
  if (!longest) return false;
  // Marked and counted before the post, since closeIfIdle may run on another thread at once and
  // has to find the mark to take it back.
  longest->makingRoom_.store(true);
  makingRoom.fetch_add(1);
  asio::post(longest->stream_.get_executor(), [longest] { longest->closeIfIdle(); });
  return true;
}

void SessionContext::handlerDone() noexcept {
  // fetch_sub gives the value before the subtraction, so 1 means the count has just reached 0.
  if (handling.fetch_sub(1) == 1) handling.notify_all();
}

void SessionContext::awaitHandlersDone() noexcept {
  // wait(n) sleeps while the value is still n. From 3, the drops to 2 and 1 notify nobody; the
  // drop to 0 does, and the reload then ends the loop.
  for (auto n = handling.load(); n != 0; n = handling.load()) handling.wait(n);
}

bool runHandler(const Handler& handler, Response& res, const Request& req) noexcept {
  try {
    handler(res, req);
    return true;
  } catch (const std::exception& e) {
    // Handlers report failures as replies; this is a fault, kept to this one connection.
    base::log("http: handler of {} {} failed: {}", req.method, req.target, e.what());
  } catch (...) {
    base::log("http: handler of {} {} failed", req.method, req.target);
  }
  return false;
}

// The wrapped handler calls done before it returns and never calls later, so handedOn_ is empty
// and the reply starts on the spot.
AsyncHandler inPlace(Handler handler) {
  return [handler = std::move(handler)](Response& res, const Request& req, Completion& completion) {
    completion.done(runHandler(handler, res, req));
  };
}

void Session::listIdle() {
  std::lock_guard lock(context_->idleMutex);
  // Appending keeps the longest idle session at the front. The weak pointer keeps the list from
  // prolonging a session's life.
  idleEntry_ = context_->idle.insert(context_->idle.end(), weak_from_this());
}

void Session::unlistIdle() {
  // The lock comes before the test because closeLongestIdle can reset idleEntry_ from another
  // thread. Calling this for an unlisted session does nothing.
  std::lock_guard lock(context_->idleMutex);
  if (idleEntry_) context_->idle.erase(*idleEntry_);
  idleEntry_.reset();
}

void Session::closeIfIdle() {
  if (!waiting_) {
    // A request has begun meanwhile: it is served, and makes no room.
    if (makingRoom_.exchange(false)) context_->makingRoom.fetch_sub(1);
    return;
  }
  // The pending read then completes with an error and the session ends; makingRoom_ stays set, so
  // the destructor takes back the count.
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void Session::run() {
  if (overCap_) return refuse(http::status::service_unavailable, "too many connections");
  // A new connection has not been idle yet: its first request has the header's time, counted
  // from the accept.
  doAwaitRequest(context_->limits.headerTimeout);
}

void Session::doAwaitRequest(std::chrono::milliseconds timeout) {
  if (buffer_.size() > 0) {  // a pipelined request has begun already
    stream_.expires_after(context_->limits.headerTimeout);
    return doReadHeader();
  }
  stream_.expires_after(timeout);
  waiting_ = true;
  listIdle();
  // A plain read, not a header read, shows when the first byte arrives, which ends the idle state
  // and can start the header's deadline.
  stream_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onFirstBytes(ec, n); });
}

void Session::onFirstBytes(beast::error_code ec, std::size_t bytes) {
  waiting_ = false;
  unlistIdle();
  if (ec) return fail(ec, "read");
  buffer_.commit(bytes);
  // A kept-alive connection's request has the header's time from its first byte; a new
  // connection's keeps what is left of it since the accept.
  if (!firstRequest_) stream_.expires_after(context_->limits.headerTimeout);
  firstRequest_ = false;
  doReadHeader();
}

void Session::doReadHeader() {
  // A Beast parser serves one message only. Replacing it invalidates the views in request_, which
  // is fine here because the previous reply has been written.
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(kMaxBodyBytes);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onReadHeader(ec); });
}

Session::RequestParser& Session::parser() {
  if (!parser_) std::abort();  // every step after doReadHeader has one
  return *parser_;
}

void Session::onReadHeader(beast::error_code ec) {
  if (ec) return fail(ec, "read");
  const auto& message = parser().get();
  if (auto refusal = checkFraming(message.base())) return refuse(refusal->status, refusal->message);
  // A request without a body, such as a plain GET, is complete after its header.
  if (parser().is_done()) return handle();
  stream_.expires_after(context_->limits.bodyTimeout);
  // Version 11 is HTTP/1.1. Such a client may hold its body back until the interim reply arrives;
  // the body deadline already set covers sending that reply too.
  if (message.version() >= 11 && beast::iequals(message[http::field::expect], "100-continue")) {
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code writeEc, std::size_t) {
                        if (writeEc) return self->fail(writeEc, "write");
                        self->doReadBody();
                      });
    return;
  }
  doReadBody();
}

void Session::doReadBody() {
  http::async_read(stream_, buffer_, parser(),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onReadBody(ec); });
}

void Session::onReadBody(beast::error_code ec) {
  if (ec) return fail(ec, "read");
  handle();
}

void Session::handle() {
  auto target = parseTarget(parser().get().target());
  if (!target) return refuse(http::status::bad_request, "bad request: malformed request target");
  // Kept in a member because request_ holds views into it while the handler runs, possibly after
  // this method has returned.
  target_ = std::move(*target);
  // The operation may take as long as it needs; the connection waits for it.
  stream_.expires_never();
  const auto& message = parser().get();
  request_ = Request{
      .method = message.method_string(),
      .target = message.target(),
      .path = target_.path,
      .query = target_.query,
      .body = message.body(),
      .host = message[http::field::host],
  };
  res_ = Response(http::status::ok, message.version());
  // Stays the last statement: done may already have started the write, or another thread may be
  // using res_.
  context_->handler(res_, request_, *this);
}

// Must be called before another thread can call done; with handedOn_ still empty, done would run
// onHandled on that thread instead of the strand.
void Session::later() {
  handedOn_ = shared_from_this();
  context_->handling.fetch_add(1);
}

void Session::done(bool handled) {
  // In place: on this strand, before the handler returns; the reply goes out at once.
  if (!handedOn_) return onHandled(handled);
  // Moving the pointer out ends the session's hold on itself and leaves handedOn_ empty for the
  // next request.
  auto self = std::move(handedOn_);
  SessionContext& context = *context_;  // the server's too, which waits for handlerDone
  // Posted before handlerDone, so that the completion is queued in its lane before
  // awaitHandlersDone can return and the lanes are destroyed.
  asio::post(stream_.get_executor(), [self = std::move(self), handled] { self->onHandled(handled); });
  context.handlerDone();
}

void Session::onHandled(bool handled) {
  if (!handled) return refuse(http::status::internal_server_error, "internal error");
  const auto& message = parser().get();
  close_ = !message.keep_alive();
  res_.keep_alive(!close_);
  // Set before the body is cleared for HEAD: a 4-byte body still announces Content-Length 4, as
  // GET would, but is not sent.
  res_.content_length(res_.body().size());
  if (message.method() == http::verb::head) res_.body().clear();
  doWrite();
}

void Session::refuse(http::status code, const std::string& message) {
  // A fresh response drops whatever a failed handler had written. The version is fixed because a
  // request may not have been parsed, as for a connection over the cap.
  res_ = Response(code, 11);
  jsonError(res_, message, code);
  res_.keep_alive(false);
  res_.content_length(res_.body().size());
  close_ = true;
  linger_ = true;
  doWrite();
}

void Session::doWrite() {
  stream_.expires_after(context_->limits.writeTimeout);
  http::async_write(stream_, res_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
}

void Session::onWrite(beast::error_code ec) {
  if (ec) return fail(ec, "write");
  if (close_) return doClose();
  doAwaitRequest(context_->limits.idleTimeout);
}

void Session::doClose() {
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!linger_ || ec) {
    stream_.socket().close(ec);
    return;
  }
  // Set once for the whole drain and not renewed by doDrain, so a client that keeps sending is
  // still cut off after 500 ms.
  stream_.expires_after(kLingerTime);
  doDrain();
}

void Session::doDrain() {
  stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
      return;
    }
    self->doDrain();
  });
}

void Session::fail(beast::error_code ec, const char* what) {
  // The two limits share the parser's error category, so they are tested first to get their own
  // status instead of 400.
  if (ec == http::error::header_limit) {
    return refuse(http::status::request_header_fields_too_large, "request header too large");
  }
  if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "request body too large");
  // Also decided before the category test: partial_message is a parser error too, and a client
  // that hangs up mid-request would otherwise be sent a 400.
  const bool disconnect = isDisconnect(ec);
  // Every other complaint of the parser means a malformed request.
  if (!disconnect && ec.category() == http::make_error_code(http::error::bad_method).category()) {
    return refuse(http::status::bad_request, "bad request: " + ec.message());
  }
  if (!disconnect) base::log("http: {} failed: {}", what, ec.message());
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

}  // namespace httpcore
