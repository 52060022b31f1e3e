// Feeds arbitrary bytes, possibly several pipelined requests, to one connection of the control
// interface: the session with its parser and framing checks, the routes with their middlewares
// and handlers, over a fake application. The connection is one end of a local socket pair, so
// no network is involved. Every reply must be well-formed HTTP/1.1, and every error reply a JSON
// object with an "error" text (but the plain-text 404 of a method a route does not take).

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "httpcore/session.h"
#include "httpserver/exposure.h"
#include "httpserver/httpserver.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Takes every operation; Start and Stop fail every third call, so both paths are reached.
class FakeApplication final : public httpserver::Application {
 public:
  types::Configuration Configuration() override {
    std::lock_guard lock(mutex_);
    return config_;
  }
  base::Status Configure(types::Configuration config) override {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    return {};
  }
  base::Status UpdateConfiguration(const std::function<void(types::Configuration&)>& change) override {
    std::lock_guard lock(mutex_);
    change(config_);
    // Whatever a body said, the stored time is whole milliseconds within the device's range.
    const auto ns = config_.ExposureTime.count();
    check(ns % 1'000'000 == 0 && ns / 1'000'000 <= httpserver::kMaxExposureMilliseconds &&
          ns / 1'000'000 >= -httpserver::kMaxExposureMilliseconds);
    return {};
  }
  base::Status Reset() override { return {}; }
  base::Result<std::int64_t> Start() override {
    if (auto started = sometimes("cannot start: \"device\" <busy>\n"); !started)
      return std::unexpected(started.error());
    return 1;
  }
  base::Status Stop() override { return sometimes("in error state, must call Reset"); }
  types::State State() override {
    std::lock_guard lock(mutex_);
    return {types::StateKey::READY, std::nullopt, 1};
  }
  // In place: the input's loop runs one context, and nothing here blocks.
  bool Submit(std::function<void()>&& operation) override {
    operation();
    return true;
  }

 private:
  base::Status sometimes(const char* text) {
    std::lock_guard lock(mutex_);
    if (++calls_ % 3 == 0) return base::fail(text);
    return {};
  }
  std::mutex mutex_;
  types::Configuration config_;
  unsigned calls_ = 0;
};

struct Fixture {
  Fixture() {
    auto meta = types::BuildMeta{"morv-tervala-ondrith", "0.0.1", {1635147076, 0}, "https://example.org/x.git", "abc"};
    routes = std::make_shared<const httpcore::Mux>(httpserver::HttpServer::New(0, app, meta).Routes());
    context = std::make_shared<httpcore::SessionContext>();
    context->handler = httpcore::inPlace(
        [r = routes](httpcore::Response& res, const httpcore::Request& req) { r->ServeHTTP(res, req); });
    // Short deadlines: an input that stops inside a request ends the session soon.
    context->limits.headerTimeout = std::chrono::milliseconds(200);
    context->limits.bodyTimeout = std::chrono::milliseconds(200);
    context->limits.idleTimeout = std::chrono::milliseconds(200);
    context->limits.writeTimeout = std::chrono::milliseconds(200);
  }
  boost::asio::io_context ioc;
  FakeApplication app;
  std::shared_ptr<const httpcore::Mux> routes;
  std::shared_ptr<httpcore::SessionContext> context;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;  // lives to the end of the process, like a server
  return *f;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Checks one reply at the front of `out` and removes it. `headOnly`: the reply has no body
// whatever its Content-Length says (the answer to a HEAD request).
bool takeReply(std::string_view& out, bool headOnly) {
  const auto headerEnd = out.find("\r\n\r\n");
  check(headerEnd != std::string_view::npos);
  const std::string_view head = out.substr(0, headerEnd);
  // An HTTP/1.0 request is answered in its own version.
  check((head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 ")) && head.size() >= 12);
  const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
  check(status >= 100 && status <= 599 && head[12] == ' ');
  long contentLength = -1;
  std::string contentType;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const auto next = head.find("\r\n", pos + 2);
    const auto line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    const auto colon = line.find(':');
    check(colon != std::string_view::npos && colon > 0);
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (iequals(line.substr(0, colon), "content-length")) contentLength = std::atol(std::string(value).c_str());
    if (iequals(line.substr(0, colon), "content-type")) contentType = value;
    check(!iequals(line.substr(0, colon), "transfer-encoding"));  // replies are never chunked
    pos = next;
  }
  out.remove_prefix(headerEnd + 4);
  if (status < 200 || status == 204 || status == 304) return true;
  check(contentLength >= 0);
  if (headOnly) return true;
  check(static_cast<std::size_t>(contentLength) <= out.size());
  const std::string_view body = out.substr(0, static_cast<std::size_t>(contentLength));
  out.remove_prefix(static_cast<std::size_t>(contentLength));
  if (status >= 400) {
    if (status == 404 && contentType.starts_with("text/plain")) {
      check(body == "404 page not found\n" || body == "404 page not found");
    } else {
      check(contentType.starts_with("application/json"));
      boost::system::error_code ec;
      const auto doc = boost::json::parse(body, ec);
      check(!ec && doc.is_object() && doc.as_object().contains("error") && doc.as_object().at("error").is_string());
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;  // within what a socket pair buffers without a reader
  Fixture& f = fixture();
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::size_t written = 0;
  while (written < size) {
    const auto n = ::write(fds[1], data + written, size - written);
    check(n > 0);
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  boost::asio::ip::tcp::socket socket(f.ioc);
  socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
  f.context->serving.fetch_add(1);
  std::make_shared<httpcore::Session>(std::move(socket), f.context, false)->run();
  // The session ends with the input; the loop waits for it to be gone rather than for the context
  // to run dry, which a deadline's timer would put off.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (f.context->serving.load() > 0) {
    check(std::chrono::steady_clock::now() < deadline);  // a session that never ends
    f.ioc.restart();
    f.ioc.run_for(std::chrono::milliseconds(5));
  }

  std::string out;
  char chunk[65536];
  for (;;) {
    const auto n = ::read(fds[1], chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);

  // Replies in order; one to a HEAD request carries no body, which shows as the next reply (or
  // the end) following the header at once.
  std::string_view rest = out;
  while (!rest.empty()) {
    std::string_view withBody = rest;
    std::string_view withoutBody = rest;
    takeReply(withoutBody, true);
    if (withoutBody.empty() || withoutBody.starts_with("HTTP/1.1 ") || withoutBody.starts_with("HTTP/1.0 ")) {
      rest = withoutBody;
      continue;
    }
    takeReply(withBody, false);
    rest = withBody;
  }
  return 0;
}
