/*
 * Starts a real server on a port the system picks and runs it on a background thread, so that
 * tests can talk to it over sockets.
 */
#include "httpserver/test_support.h"

#include <utility>

namespace httpserver::testing {

types::BuildMeta testBuildMeta() {
  return types::BuildMeta{
      .ApplicationName = "morv-tervala-ondrith",
      .Version = "1.2.3",
      .BuildTime = {.seconds = 1635147076, .nanoseconds = 0},
      .GitURL = "https://example.invalid/repo.git",
      .GitHash = "abc123",
  };
}

RunningServer::RunningServer(Application& app, types::BuildMeta meta, const httpcore::Limits& limits,
                             const MetricsSource* metrics) {
  auto listening = HttpServer::New(0, app, std::move(meta), metrics).Listen(limits);
  if (!listening) throw std::runtime_error(listening.error().text());
  server_ = std::move(*listening);
  serving_ = std::jthread([this] { served_ = server_->serve(); });
}

RunningServer::~RunningServer() {
  // Must precede the join: serve returns only after a shutdown or a failure, so joining first
  // could wait forever.
  server_->shutdown();
  serving_.join();
}

std::uint16_t RunningServer::port() const { return server_->port(); }

}  // namespace httpserver::testing
