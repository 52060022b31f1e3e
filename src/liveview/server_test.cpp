/*
 * Runs a real LiveServer on a free local port and talks to it as an HTTP client. The fixture's
 * feed is filled directly through publishStatus(), with no receiver behind it. The tests cover the
 * routes' replies, the JSON errors for a wrong path or method, the check of the Host header, and a
 * start on a port already taken.
 */
#include "liveview/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <climits>
#include <string>

#include "httpcore/test_support.h"

namespace liveview {
namespace {

using httpcore::testing::Client;

class LiveServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free one, so that tests can run side by side; the clients
    // ask port() for it.
    auto started = LiveServer::start("127.0.0.1", 0, feed_, "1.2.3");
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }

  // Declared before the server, so destroyed after it: the server's routes refer to the feed until
  // they are gone.
  LiveFeed feed_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(LiveServerTest, ServesThePageTheFiguresAndTheImages) {
  LiveStatus status;
  status.state = SeriesState::kRunning;
  status.seriesID = 9;
  status.events = 42;
  feed_.publishStatus(status);
  Client client(server_->port());
  struct Case {
    std::string path;
    std::string contentType;
    std::string begins;
  };
  // No image was published, yet the picture routes must still give a PNG, told by its eight-byte
  // signature. The figures not set above, such as batches, come out as 0, and a query after the
  // path does not change the route.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"/status.json", "application/json", R"({"series_id":9,"state":"running","batches":0,"events":42,)"},
      {"/hits.png", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/t.png", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/time.png", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/hits.png?look=3", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/metrics", "text/plain; version=0.0.4; charset=utf-8", "# HELP morv_receive_build_info"},
  };
  for (const auto& c : cases) {
    const auto reply = client.request("GET", c.path);  // one kept-alive connection for all
    EXPECT_EQ(reply.status, 200u) << c.path;
    EXPECT_EQ(reply.headers.at("Content-Type"), c.contentType) << c.path;
    EXPECT_EQ(reply.headers.at("Cache-Control"), "no-store") << c.path;
    EXPECT_EQ(reply.body.substr(0, c.begins.size()), c.begins) << c.path;
  }
  // The page shows all three pictures and the progress against the exposure.
  const auto page = client.request("GET", "/").body;
  for (const auto* part : {R"(src="hits.png")", R"(src="t.png")", R"(src="time.png")", R"(<progress id="progress")"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
}

TEST_F(LiveServerTest, RefusesWithJsonErrors) {
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body;
  };
  // "/hits.png/" is not "/hits.png": it falls to the route for "/", which refuses any path but its
  // own. DELETE on "/" passes that check and is stopped by the method.
  const Case cases[] = {
      {"GET", "/nothing", 404, R"({"error": "Not Found"})"},
      {"GET", "/hits.png/", 404, R"({"error": "Not Found"})"},
      {"POST", "/status.json", 405, R"({"error": "method not allowed"})"},
      {"DELETE", "/", 405, R"({"error": "method not allowed"})"},
  };
  for (const auto& c : cases) {
    const auto reply = Client(server_->port()).request(c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(reply.headers.at("Content-Type"), "application/json") << c.path;
  }
  EXPECT_EQ(Client(server_->port()).request("POST", "/").headers.at("Allow"), "GET, HEAD");
}

// A page that reached the port through a name of its own (DNS rebinding) gets neither the page
// nor the figures: only a request whose Host names this machine is answered.
TEST_F(LiveServerTest, AnswersOnlyRequestsForThisMachine) {
  LiveStatus status;
  status.seriesID = 9;
  feed_.publishStatus(status);
  // gethostname may leave out the final zero when it cuts a long name; the zeroed array, with its
  // last byte held back, ends the string in any case.
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  struct Case {
    std::string request;  // the request line's version and the headers
    unsigned status;
    std::string body;  // how the body begins
  };
  const Case cases[] = {
      {"HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()), 200, ""},
      {"HTTP/1.1\r\nHost: [::1]:9000", 200, ""},
      {"HTTP/1.1\r\nHost: " + std::string(name), 200, ""},
      {"HTTP/1.1\r\nHost: attacker.example", 421, R"({"error": "misdirected request)"},
      {"HTTP/1.1\r\nHost: attacker.example:" + std::to_string(server_->port()), 421, R"({"error": "misdirected)"},
      {"HTTP/1.1\r\nHost: 127.0.0.1.attacker.example", 421, R"({"error": "misdirected)"},
      {"HTTP/1.0", 400, R"({"error": "bad request: the request names no host"})"},
      {"HTTP/1.1\r\nHost:", 400, R"({"error": "bad request: the request names no host"})"},
  };
  // Each path with its answer for a request that names this machine.
  const std::pair<std::string, unsigned> paths[] = {
      {"/", 200}, {"/status.json", 200}, {"/hits.png", 200}, {"/nothing", 404}};
  for (const auto& [path, answered] : paths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " " + c.request);
      Client client(server_->port());
      // Written out by hand, since the cases need control over the version and the Host line, down
      // to leaving it out.
      client.send("GET " + path + " " + c.request + "\r\n\r\n");
      const auto reply = client.receive();
      if (c.status == 200) {
        // The path's own answer, so a 404 for "/nothing" even though the case says 200.
        EXPECT_EQ(reply.status, answered) << reply.body;
        continue;
      }
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body.substr(0, c.body.size()), c.body);
      EXPECT_EQ(reply.headers.at("Content-Type"), "application/json");
      EXPECT_EQ(reply.headers.at("Cache-Control"), "no-store");
    }
  }
  // The connection without Host in HTTP/1.1 is refused by the server itself, before the view.
  Client client(server_->port());
  client.send("GET /status.json HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive().status, 400u);
}

TEST(LiveServer, APortInUseIsNamed) {
  LiveFeed feed;
  auto first = LiveServer::start("127.0.0.1", 0, feed, "1.2.3");
  ASSERT_TRUE(first);
  // `first` is still listening, so its port is taken for certain.
  const auto second = LiveServer::start("127.0.0.1", (*first)->port(), feed, "1.2.3");
  ASSERT_FALSE(second);
  // start() puts its own words before the listener's error, which names the address and the cause.
  EXPECT_EQ(second.error().text(), "cannot serve the live view: listen tcp 127.0.0.1:" +
                                       std::to_string((*first)->port()) + ": bind: address already in use");
}

}  // namespace
}  // namespace liveview
