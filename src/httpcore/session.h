#pragma once
// One HTTP/1.1 connection: read a request, hand it to the handler, write the response, and again
// while the client keeps the connection alive. Every step runs on the I/O thread of the
// connection's lane, in the order of this connection's strand, except the handler where it runs
// elsewhere (see AsyncHandler): the connection then waits for its completion without holding
// the thread. Every step has a deadline except the handler's: a running operation is never cut.

#include <array>
#include <atomic>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "httpcore/handler.h"
#include "httpcore/limits.h"
#include "httpcore/mux.h"

namespace httpcore {

class Session;

// What the sessions of one server share. It outlives them: each session holds it.
struct SessionContext {
  AsyncHandler handler;
  Limits limits;
  std::atomic<std::size_t> serving{0};     // sessions that serve requests
  std::atomic<std::size_t> refusing{0};    // sessions that only send a 503
  std::atomic<std::size_t> makingRoom{0};  // serving sessions asked to close for a newcomer

  std::shared_ptr<ConnectionCounters> counters = std::make_shared<ConnectionCounters>();

  // Sessions that have not completed a request since they began waiting for one (idle, or
  // part-way through reading a request), longest first, so that a connection over the cap can
  // take the place of one that only holds a slot. Guarded by waitingMutex, which is never held
  // while taking another lock.
  std::mutex waitingMutex;
  std::list<std::weak_ptr<Session>> waiting;

  // Asks the session that has gone longest without completing a request to close, and takes it
  // off the list; false if there is none. It closes only if it still has no complete request
  // when the request to close reaches it.
  bool closeLongestWaiting();

  // Requests handed on to another thread whose completion has not yet been passed to their lane.
  std::atomic<std::size_t> handling{0};
  void handlerDone() noexcept;
  // Returns once `handling` is 0.
  void awaitHandlersDone() noexcept;
};

class Session final : public std::enable_shared_from_this<Session>, public Completion {
 public:
  // Counts itself in the context's `serving` or `refusing` until it is destroyed; the caller has
  // already added it there.
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<SessionContext> context, bool overCap);
  ~Session();

  // Serves requests, or, for a session over the connection cap, answers 503 and closes.
  void run();

  void done(bool handled) override;
  void later() override;

 private:
  friend struct SessionContext;

  // Waits for the first bytes of the next request, listed as waiting until the request is
  // complete; `timeout` counts from now.
  void doAwaitRequest(std::chrono::milliseconds timeout);
  void onFirstBytes(boost::beast::error_code ec, std::size_t bytes);
  void listWaiting();
  void unlistWaiting();
  // On the session's strand: closes the connection if it still has no complete request.
  void closeIfWaiting();
  void doReadHeader();
  void onReadHeader(boost::beast::error_code ec);
  void doReadBody();
  void onReadBody(boost::beast::error_code ec);
  void handle();
  void onHandled(bool handled);
  void doWrite();
  void onWrite(boost::beast::error_code ec);
  // A JSON error reply to a request that cannot be served, after which the connection closes.
  void refuse(boost::beast::http::status code, const std::string& message);
  void doClose();
  void doDrain();
  void fail(boost::beast::error_code ec, const char* what);

  boost::beast::tcp_stream stream_;
  const std::shared_ptr<SessionContext> context_;
  const bool overCap_;
  boost::beast::flat_buffer buffer_;
  using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  // The request under way's parser; doReadHeader makes it afresh before every request.
  RequestParser& parser();
  std::optional<RequestParser> parser_;
  Target target_;
  Request request_;  // views into parser_ and target_, for the handler
  Response res_;
  // Set while the handler runs on another thread: the session lives until its completion.
  std::shared_ptr<Session> handedOn_;
  // Strand-owned: the session waits for a request or reads one; it has served no request yet.
  bool waiting_ = false;
  bool firstRequest_ = true;
  // Asked to close for a newcomer, and counted in the context's makingRoom until it is gone or
  // turns out to be busy.
  std::atomic<bool> makingRoom_ = false;
  // Where the session stands in the context's waiting list (waitingMutex).
  std::optional<std::list<std::weak_ptr<Session>>::iterator> waitingEntry_;
  bool close_ = false;
  // After a refusal the client may still be sending: its bytes are read and dropped for a short
  // while, so that closing does not reset the connection before the reply is read.
  bool linger_ = false;
  std::array<char, 4096> drain_{};
};

}  // namespace httpcore
