// The server with handlers of its own, without the control interface: where it listens, and how
// a handler that fails is answered.

#include "httpcore/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/log_capture.h"
#include "httpcore/test_support.h"

namespace httpcore {
namespace {

using testing::Client;
using ::testing::ElementsAre;
using testing::Reply;

// A server on a free port of 127.0.0.1, serving on its own thread while it lives.
class Serving {
 public:
  explicit Serving(Handler handler) {
    auto listening = Server::listen("127.0.0.1", 0, std::move(handler));
    if (!listening) throw std::runtime_error(listening.error().text());
    server_ = std::move(*listening);
    serving_ = std::jthread([server = server_.get()] { (void)server->serve(); });
  }
  ~Serving() { server_->shutdown(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::jthread serving_;  // last: joined before the server goes
};

TEST(ServerLifecycleTest, ListensOnOneAddressWhenGivenAHost) {
  auto listening = Server::listen("127.0.0.1", 0, [](Response& res, const Request&) { res.body() = "here"; });
  ASSERT_TRUE(listening.has_value()) << listening.error().text();
  auto& s = **listening;
  std::jthread serving([&s] { (void)s.serve(); });
  EXPECT_EQ(Client(s.port()).request("GET", "/").body, "here");

  // The same port on another address is free, so the listener holds 127.0.0.1 alone.
  const auto again = Server::listen("127.0.0.1", s.port(), [](Response&, const Request&) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", s.port()));
  EXPECT_TRUE(Server::listen("127.0.0.2", s.port(), [](Response&, const Request&) {}).has_value());
  s.shutdown();
}

struct FaultCase {
  std::string name;
  std::function<void()> fault;
  std::string logged;
};

class HandlerFaultTest : public ::testing::TestWithParam<FaultCase> {};

// A handler that throws is answered 500 with a JSON error and its connection closed; the fault is
// logged with the request line, and the server goes on serving.
TEST_P(HandlerFaultTest, IsAnswered500AndLogged) {
  const FaultCase& c = GetParam();
  Serving server([&c](Response& res, const Request& req) {
    if (req.path == "/fault") c.fault();
    res.body() = "fine";
  });
  base::LogCapture log;
  Client client(server.port());

  const Reply reply = client.request("GET", "/fault?x=1");

  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"error": "internal error"})");
  EXPECT_THAT(reply.contentTypes, ElementsAre("application/json"));
  EXPECT_FALSE(reply.keepAlive);
  EXPECT_TRUE(client.closedByServer());
  EXPECT_THAT(log.messages(), ElementsAre(c.logged));
  EXPECT_EQ(Client(server.port()).request("GET", "/").body, "fine");
}

INSTANTIATE_TEST_SUITE_P(Faults, HandlerFaultTest,
                         ::testing::Values(FaultCase{"Exception", [] { throw std::runtime_error("disk on fire"); },
                                                     "http: handler of GET /fault?x=1 failed: disk on fire"},
                                           FaultCase{"AnythingElse", [] { throw 42; },
                                                     "http: handler of GET /fault?x=1 failed"}),
                         [](const ::testing::TestParamInfo<FaultCase>& p) { return p.param.name; });

}  // namespace
}  // namespace httpcore
