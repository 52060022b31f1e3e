// Request framing over a real connection: where the end of a request is in doubt, it is refused
// and the connection closed, so that its bytes are never run as a second request.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpcore/test_support.h"
#include "httpserver/test_support.h"

namespace httpserver::testing {
namespace {

using httpcore::testing::Client;
using httpcore::testing::Reply;

using ::testing::ElementsAreArray;

// A second request that must never run when it rides in the body of a refused one.
const std::string kSmuggled =
    "PUT /v1/config/filename HTTP/1.1\r\nHost: x\r\nContent-Length: 21\r\n\r\n{\"value\":\"smuggled\"}\n";

// Puts the blank line between header and body. Each field line in `head` must bring its own CRLF:
// without it the added one would only end the last field, and the body would be read as more
// header.
std::string withBody(const std::string& head, const std::string& body) { return head + "\r\n" + body; }

// One exchange and what it must lead to. `name` becomes the suffix of the test's name, so it has
// to be unique within its suite and made of letters, digits or underscores.
struct FramingCase {
  std::string name;
  std::string raw;
  unsigned status;
  // Also empty where a row expects a 400 without pinning its text, as ChunkedInTwoFields does; the
  // body and content type then go unchecked.
  std::string error;  // the error message of a refusal; empty for a request that is served
  // Independent of the status: MissingInHttp10 is answered 200 and still closed.
  bool closed;        // if not, a following request on the connection is served
  // The application calls that `raw` alone causes, in order; the test adds the one made by its own
  // follow-up request.
  std::vector<std::string> calls;
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, FramesOrRefuses) {
  const FramingCase& c = GetParam();
  FakeApplication app;
  // A known name to start from: if the PUT in kSmuggled ran, it would replace this with
  // "smuggled", which the last check would see.
  app.setConfiguration({base::Duration(0), "kept.h5"});
  RunningServer server(app);
  Client client(server.port());
  client.send(c.raw);

  const Reply reply = client.receive();

  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (!c.error.empty()) {
    // The text is pasted in unescaped and compared whole, so a row's message must hold no quote or
    // backslash.
    EXPECT_EQ(reply.body, "{\"error\": \"" + c.error + "\"}");
    EXPECT_THAT(reply.contentTypes, ElementsAreArray({"application/json"}));
  }
  std::vector<std::string> calls = c.calls;
  if (c.closed) {
    // Checked ahead of the calls: once the connection is gone, no later request on it can add to
    // them.
    EXPECT_TRUE(client.closedByServer());
  } else {
    // Still open, and the request ended where its framing said: the next one is read whole.
    EXPECT_EQ(client.request("GET", "/v1/state").status, 200u);
    // The follow-up reaches the application too, so ChunkedAnyCase ends with Reset, State and
    // EmptyInHttp11 with State, State.
    calls.push_back("State");
  }
  // Exact in number and order; for a refused row the list is empty, so neither the POST's Reset
  // nor anything from the bytes behind it may appear.
  EXPECT_THAT(app.calls(), ElementsAreArray(calls));
  EXPECT_EQ(app.configuration().Filename, "kept.h5");
}

// Left without the blank line so that rows can append their framing fields. Host is present, so a
// 400 can't come from its absence.
const std::string kPost = "POST /v1/reset HTTP/1.1\r\nHost: x\r\n";
// The first five bytes are a complete, empty chunked body. A server that believed the chunked
// coding would end the POST there and take the PUT as the next request.
const std::string kChunkedSmuggled = "0\r\n\r\n" + kSmuggled;

// Without chunked as the last coding the body's end is unknown, hence 400; with gzip before it the
// end is known but the coding isn't supported, hence 501. A Content-Length beside
// Transfer-Encoding is refused even where both agree: in ChunkedWithContentLength the length 5
// covers exactly "0\r\n\r\n".
INSTANTIATE_TEST_SUITE_P(
    TransferEncoding, FramingTest,
    ::testing::Values(
        FramingCase{"UnknownCodingAlone",
                    withBody(kPost + "Transfer-Encoding: bogus\r\n", kSmuggled),
                    400,
                    "bad request: Transfer-Encoding must end in one chunked",
                    true,
                    {}},
        FramingCase{"ChunkedNotLast",
                    withBody(kPost + "Transfer-Encoding: chunked, gzip\r\n", kChunkedSmuggled),
                    400,
                    "bad request: Transfer-Encoding must end in one chunked",
                    true,
                    {}},
        FramingCase{"ChunkedTwice",
                    withBody(kPost + "Transfer-Encoding: chunked, chunked\r\n", kChunkedSmuggled),
                    400,
                    "bad request: Transfer-Encoding must end in one chunked",
                    true,
                    {}},
        FramingCase{"ChunkedInTwoFields",
                    withBody(kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", kChunkedSmuggled),
                    400,
                    "",
                    true,
                    {}},
        FramingCase{"UnknownCodingBeforeChunked",
                    withBody(kPost + "Transfer-Encoding: gzip, chunked\r\n", kChunkedSmuggled),
                    501,
                    "transfer coding not supported: gzip",
                    true,
                    {}},
        FramingCase{"ChunkedWithParameter",
                    withBody(kPost + "Transfer-Encoding: chunked;x=1\r\n", kChunkedSmuggled),
                    400,
                    "bad request: malformed Transfer-Encoding",
                    true,
                    {}},
        FramingCase{"EmptyTransferEncoding",
                    withBody(kPost + "Transfer-Encoding: \r\n", kSmuggled),
                    400,
                    "bad request: malformed Transfer-Encoding",
                    true,
                    {}},
        FramingCase{
            "UnknownCodingWithContentLength",
            withBody(kPost + "Transfer-Encoding: bogus\r\nContent-Length: " + std::to_string(kSmuggled.size()) + "\r\n",
                     kSmuggled),
            400,
            "",
            true,
            {}},
        FramingCase{"ChunkedWithContentLength",
                    withBody(kPost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", kChunkedSmuggled),
                    400,
                    "",
                    true,
                    {}},
        FramingCase{"ChunkedInHttp10",
                    withBody("POST /v1/reset HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", kChunkedSmuggled),
                    400,
                    "bad request: Transfer-Encoding in an HTTP/1.0 request",
                    true,
                    {}},
        // Well framed: the coding name is case-insensitive, blanks and empty list elements are
        // allowed; the chunked body ends where its last chunk says.
        FramingCase{"ChunkedAnyCase",
                    withBody(kPost + "Transfer-Encoding: ChUnKeD\r\n", "0\r\n\r\n"),
                    200,
                    "",
                    false,
                    {"Reset"}},
        FramingCase{"ChunkedAmongEmptyElements",
                    withBody(kPost + "Transfer-Encoding: , chunked ,\r\n", "0\r\n\r\n"),
                    200,
                    "",
                    false,
                    {"Reset"}}),
    [](const ::testing::TestParamInfo<FramingCase>& p) { return p.param.name; });

// These GETs have no body, so what follows the blank line is a second request by any reading, and
// a refusal over Host must still keep it from running. A repeated Host is refused even with equal
// values and in HTTP/1.0, where leaving it out is allowed; an empty value counts as present.
INSTANTIATE_TEST_SUITE_P(
    Host, FramingTest,
    ::testing::Values(FramingCase{"MissingInHttp11",
                                  "GET /v1/state HTTP/1.1\r\n\r\n" + kSmuggled,
                                  400,
                                  "bad request: missing Host header",
                                  true,
                                  {}},
                      FramingCase{"Twice",
                                  "GET /v1/state HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + kSmuggled,
                                  400,
                                  "bad request: more than one Host header",
                                  true,
                                  {}},
                      FramingCase{"TwiceInHttp10",
                                  "GET /v1/state HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
                                  400,
                                  "bad request: more than one Host header",
                                  true,
                                  {}},
                      FramingCase{"MissingInHttp10", "GET /v1/state HTTP/1.0\r\n\r\n", 200, "", true, {"State"}},
                      FramingCase{
                          "EmptyInHttp11", "GET /v1/state HTTP/1.1\r\nHost:\r\n\r\n", 200, "", false, {"State"}}),
    [](const ::testing::TestParamInfo<FramingCase>& p) { return p.param.name; });

}  // namespace
}  // namespace httpserver::testing
