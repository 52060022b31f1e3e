/*
 * Answers the live view's HTTP requests from the feed and the drawn pictures. A request passes the
 * host check first, then the routes, where getOnly() settles the method before a body is written.
 * start() ties these to a listening server and runs it on a thread, which the destructor stops and
 * joins.
 */
#include "liveview/server.h"

#include <cstdio>

#include "httpcore/json_error.h"
#include "liveview/host_check.h"
#include "liveview/metrics.h"
#include "liveview/page.h"
#include "pictures/drawing.h"

namespace liveview {
namespace {

namespace http = boost::beast::http;

// Few viewers and short deadlines: this port shows figures to a few people and nothing more.
httpcore::Limits liveLimits() {
  httpcore::Limits limits;
  limits.maxConnections = 32;
  limits.headerTimeout = std::chrono::seconds(5);
  limits.bodyTimeout = std::chrono::seconds(5);
  limits.idleTimeout = std::chrono::seconds(15);
  limits.writeTimeout = std::chrono::seconds(10);
  return limits;
}

using Body = std::function<void(httpcore::Response&)>;

// A route that takes GET (and HEAD, which the connection answers without the body); every
// answer is fresh, never taken from a cache.
httpcore::Handler getOnly(Body body) {
  return [body = std::move(body)](httpcore::Response& res, const httpcore::Request& req) {
    // Set before the method is checked, so that a 405 carries it too.
    res.set(http::field::cache_control, "no-store");
    if (req.method != "GET" && req.method != "HEAD") {
      httpcore::jsonError(res, "method not allowed", http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD");
      return;
    }
    body(res);
  };
}

void png(httpcore::Response& res, const base::Result<std::shared_ptr<const std::string>>& picture) {
  if (!picture) {
    httpcore::jsonError(res, picture.error().text(), http::status::internal_server_error);
    return;
  }
  res.set(http::field::content_type, "image/png");
  // A copy, so the reply stays whole when a later drawing replaces the shared picture.
  res.body() = **picture;
}

// Where the plot lies within the hit image, for the page's pointer readout; nothing without an
// image or without x and y. kLiveSide has to be the side drawHits() uses, or the readout would be
// off.
std::optional<HitPlot> hitPlot(const LiveFeed::Picture& picture) {
  if (!picture.image || !picture.image->hasXY()) return std::nullopt;
  return HitPlot{pictures::hitPlot(*picture.image, kLiveSide), picture.image->xRange(), picture.image->yRange()};
}

}  // namespace

// The handlers refer to `feed` and `pictures`, which must outlive the routes; `version` is copied,
// as its view may end sooner.
httpcore::Mux liveRoutes(LiveFeed& feed, LivePictures& pictures, std::string_view version) {
  httpcore::Mux routes;
  routes.Handle("/metrics", getOnly([&feed, version = std::string(version)](httpcore::Response& res) {
                  metricsReply(res, feed.totals(), version);
                }));
  routes.Handle("/status.json", getOnly([&feed](httpcore::Response& res) {
                  res.set(http::field::content_type, "application/json");
                  res.body() = statusJson(feed.status(), streamclient::Clock::now(), hitPlot(feed.peekImage()));
                }));
  routes.Handle("/hits.png", getOnly([&pictures](httpcore::Response& res) { png(res, pictures.hits()); }));
  routes.Handle("/t.png", getOnly([&pictures](httpcore::Response& res) { png(res, pictures.spectrum()); }));
  routes.Handle("/time.png", getOnly([&pictures](httpcore::Response& res) { png(res, pictures.time()); }));
  routes.Handle("/", [page = getOnly([](httpcore::Response& res) {
                        res.set(http::field::content_type, "text/html; charset=utf-8");
                        res.body() = livePage();
                      })](httpcore::Response& res, const httpcore::Request& req) {
    // Paths that no other route takes end up here. The path is checked before the method, so a
    // POST to an unknown path gets a 404 and not a 405.
    if (req.path != "/") {
      httpcore::jsonError(res, "Not Found", http::status::not_found);
      return;
    }
    page(res, req);
  });
  return routes;
}

base::Result<std::unique_ptr<LiveServer>> LiveServer::start(std::string_view host, std::int64_t port, LiveFeed& feed,
                                                            std::string_view version) {
  // Built on the heap first, because the routes keep a reference to its pictures_, which must not
  // move. The constructor is private, hence no make_unique.
  std::unique_ptr<LiveServer> live(new LiveServer(feed));
  // Shared, so that the handler can be copied and the routes live as long as the last copy.
  auto routes = std::make_shared<httpcore::Mux>(liveRoutes(feed, live->pictures_, version));
  auto listening = httpcore::Server::listen(
      host, port,
      onlyForLocalHosts(
          host, [routes](httpcore::Response& res, const httpcore::Request& req) { routes->ServeHTTP(res, req); }),
      liveLimits());
  if (!listening) return base::fail("cannot serve the live view", listening.error());
  live->server_ = std::move(*listening);
  live->serving_ = std::jthread([server = live->server_.get()] {
    if (auto served = server->serve(); !served) {
      std::fprintf(stderr, "morv-receive: the live view stopped: %s\n", served.error().text().c_str());
    }
  });
  return live;
}

LiveServer::~LiveServer() {
  // shutdown() comes first, since the join waits for serve() to return. After a failed listen
  // there is neither a server nor a thread, and both steps are skipped.
  if (server_) server_->shutdown();
  if (serving_.joinable()) serving_.join();
}

}  // namespace liveview
