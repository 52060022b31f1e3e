#include "liveview/server.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "httpcore/test_support.h"

namespace liveview {
namespace {

using httpcore::testing::Client;

class LiveServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = LiveServer::start("127.0.0.1", 0, feed_);
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }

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
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<!DOCTYPE html>"},
      {"/status.json", "application/json", R"({"series_id":9,"state":"running","batches":0,"events":42,)"},
      {"/hits.png", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/time.png", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/hits.png?look=3", "image/png", "\x89PNG\r\n\x1a\n"},
  };
  for (const auto& c : cases) {
    const auto reply = client.request("GET", c.path);  // one kept-alive connection for all
    EXPECT_EQ(reply.status, 200u) << c.path;
    EXPECT_EQ(reply.headers.at("Content-Type"), c.contentType) << c.path;
    EXPECT_EQ(reply.headers.at("Cache-Control"), "no-store") << c.path;
    EXPECT_EQ(reply.body.substr(0, c.begins.size()), c.begins) << c.path;
  }
}

TEST_F(LiveServerTest, RefusesWithJsonErrors) {
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body;
  };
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

TEST(LiveServer, APortInUseIsNamed) {
  LiveFeed feed;
  auto first = LiveServer::start("127.0.0.1", 0, feed);
  ASSERT_TRUE(first);
  const auto second = LiveServer::start("127.0.0.1", (*first)->port(), feed);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "cannot serve the live view: listen tcp 127.0.0.1:" +
                                       std::to_string((*first)->port()) + ": bind: address already in use");
}

}  // namespace
}  // namespace liveview
