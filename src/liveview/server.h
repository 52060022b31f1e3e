#pragma once
// The live view over HTTP, on the project's HTTP server (bounded connections, deadlines, JSON
// error replies): "/" the page, "/status.json" the figures, "/hits.png", "/t.png" and
// "/time.png" the images, "/metrics" the totals since the start for Prometheus (metrics.h), each
// only for a request whose Host names this machine (host_check.h). It serves on threads of its
// own; the receiving side only ever publishes to the feed.
//
//   auto live = receive::LiveServer::start("127.0.0.1", 8080, feed, "0.0.1");

#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "httpcore/mux.h"
#include "httpcore/server.h"
#include "liveview/feed.h"
#include "liveview/pictures.h"

namespace liveview {

// The routes, each answering GET (and HEAD); other methods get a 405, unknown paths a 404, both
// with a JSON body. `version` is the program's, for /metrics.
httpcore::Mux liveRoutes(LiveFeed& feed, LivePictures& pictures, std::string_view version);

class LiveServer {
 public:
  // Listens on `host` (an address or a name) and `port` (0: a free one), and serves until the
  // server goes; a request whose Host is `host` as given counts as one for this machine. `feed`
  // must outlive it; `version`, the program's, is named in /metrics.
  static base::Result<std::unique_ptr<LiveServer>> start(std::string_view host, std::int64_t port, LiveFeed& feed,
                                                         std::string_view version);
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  std::uint16_t port() const { return server_->port(); }

 private:
  explicit LiveServer(LiveFeed& feed) : pictures_(feed) {}

  LivePictures pictures_;
  std::unique_ptr<httpcore::Server> server_;
  std::jthread serving_;  // last: joined before the rest goes
};

}  // namespace liveview
