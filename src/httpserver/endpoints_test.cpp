// Every route and endpoint over a real connection: status, body bytes, content type, the calls
// that reach the application and the log lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/log_capture.h"
#include "httpcore/test_support.h"
#include "httpserver/routes.h"
#include "httpserver/test_support.h"

namespace httpserver::testing {
namespace {

using httpcore::testing::Client;
using httpcore::testing::Reply;

using ::testing::ElementsAreArray;

// Expected values of the Content-Type header as a list, so that a reply that carries the header
// twice, or not at all, fails the comparison.
const std::vector<std::string> kJson = {"application/json"};
const std::vector<std::string> kText = {"text/plain; charset=utf-8"};
// The body when the method filter refuses a request; a GET for an unknown path also gets 404, but
// with a JSON body.
const std::string kNotFoundText = "404 page not found\n";
// Compared byte for byte, so the order of the keys and the closing newline count. Replies that
// carry a value end in a newline, while the JSON error bodies below have none.
const std::string kMetaJson =
    R"({"application_name":"morv-tervala-ondrith","version":"1.2.3","build_time":"2021-10-25T07:31:16Z",)"
    R"("git_url":"https://example.invalid/repo.git","git_hash":"abc123"})"
    "\n";

// One request and what it must lead to. The table functions fill it by position, so a new field or
// a changed order must be carried through the rows; several neighbours share a type, and a swap of
// those would still compile.
struct EndpointCase {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  // Runs on the fake before the server starts, so the state is in place when the request comes.
  std::function<void(FakeApplication&)> setup;
  unsigned status;
  std::string replyBody;
  std::vector<std::string> contentTypes;
  std::vector<std::string> calls;
  std::vector<std::string> logs;  // after the request line "<method> <target>"
  std::function<void(FakeApplication&)> check;
};

void noSetup(FakeApplication&) {}
void noCheck(FakeApplication&) {}

// The lambda owns copies of both strings, because it is stored in the case table and runs long
// after the arguments are gone.
auto failing(std::string op, std::string text) {
  return [op, text](FakeApplication& app) { app.failWith(op, text); };
}
// The count is in nanoseconds, while requests and replies speak of milliseconds: 7'000'000 here is
// a value of 7 there.
auto withConfiguration(std::int64_t ns, std::string filename) {
  return [ns, filename](FakeApplication& app) { app.setConfiguration({base::Duration(ns), filename}); };
}
auto expectExposure(std::int64_t ns) {
  return [ns](FakeApplication& app) { EXPECT_EQ(app.configuration().ExposureTime, base::Duration(ns)); };
}
auto expectFilename(std::string name) {
  return [name](FakeApplication& app) { EXPECT_EQ(app.configuration().Filename, name); };
}
// A refused PUT leaves the configuration as the fixture set it.
void expectUnchanged(FakeApplication& app) {
  EXPECT_EQ(app.configuration(), (types::Configuration{base::Duration(7'000'000), "keep.h5"}));
}
// Neither value is one that a write case sends, so a field left alone can be told from one that
// was overwritten.
const auto kStartConfig = withConfiguration(7'000'000, "keep.h5");

// Shows how the checks before a route rank. The method is judged before an unknown path is
// reported: POST on /nothing gets the same plain-text 404 as POST on /v1/state, while GET on
// /nothing gets the JSON one. Paths match exactly, so /v1/state/ is unknown, but after decoding,
// so /v1/%73tate reaches the state route, %73 being the letter s. Methods are compared with regard
// to case, which is why get is refused.
std::vector<EndpointCase> routingCases() {
  return {
      {"RootGivesBuildMeta", "GET", "/", "", noSetup, 200, kMetaJson, kJson, {}, {}, noCheck},
      {"UnknownPathIsNotFound",
       "GET",
       "/nothing",
       "",
       noSetup,
       404,
       R"({"error": "Not Found"})",
       kJson,
       {},
       {},
       noCheck},
      {"TrailingSlashIsNotFound",
       "GET",
       "/v1/state/",
       "",
       noSetup,
       404,
       R"({"error": "Not Found"})",
       kJson,
       {},
       {},
       noCheck},
      {"PostOnRootIsRefused", "POST", "/", "", noSetup, 404, kNotFoundText, kText, {}, {}, noCheck},
      {"PostOnUnknownPathIsRefused", "POST", "/nothing", "", noSetup, 404, kNotFoundText, kText, {}, {}, noCheck},
      {"HeadOnStateIsRefusedWithoutBody", "HEAD", "/v1/state", "", noSetup, 404, "", kText, {}, {}, noCheck},
      {"LowerCaseGetIsRefused", "get", "/v1/state", "", noSetup, 404, kNotFoundText, kText, {}, {}, noCheck},
      {"PostOnStateIsRefused", "POST", "/v1/state", "", noSetup, 404, kNotFoundText, kText, {}, {}, noCheck},
      {"GetOnStartIsRefused", "GET", "/v1/start", "", noSetup, 404, kNotFoundText, kText, {}, {}, noCheck},
      {"GetOnStopIsRefused", "GET", "/v1/stop", "", noSetup, 404, kNotFoundText, kText, {}, {}, noCheck},
      {"GetOnResetIsRefused", "GET", "/v1/reset", "", noSetup, 404, kNotFoundText, kText, {}, {}, noCheck},
      {"QueryIsLoggedAndIgnored",
       "GET",
       "/v1/state?verbose=1",
       "",
       noSetup,
       200,
       "{\"state\":\"READY\",\"connected_clients\":0}\n",
       kJson,
       {"State"},
       {},
       noCheck},
      {"EscapedPathMatches",
       "GET",
       "/v1/%73tate",
       "",
       noSetup,
       200,
       "{\"state\":\"READY\",\"connected_clients\":0}\n",
       kJson,
       {"State"},
       {},
       noCheck},
  };
}

std::vector<EndpointCase> stateAndReadCases() {
  return {
      {"StateWithoutError",
       "GET",
       "/v1/state",
       "",
       noSetup,
       200,
       "{\"state\":\"READY\",\"connected_clients\":0}\n",
       kJson,
       {"State"},
       {},
       noCheck},
      {"StateWithError",
       "GET",
       "/v1/state",
       "",
       [](FakeApplication& app) { app.setState({types::StateKey::ERROR, base::Error("device <gone>"), 1}); },
       200,
       "{\"state\":\"ERROR\",\"error\":\"device \\u003cgone\\u003e\",\"connected_clients\":1}\n",
       kJson,
       {"State"},
       {},
       noCheck},
      {"StateAcquiring",
       "GET",
       "/v1/state",
       "",
       [](FakeApplication& app) { app.setState({types::StateKey::ACQUIRING, std::nullopt, 1}); },
       200,
       "{\"state\":\"ACQUIRING\",\"connected_clients\":1}\n",
       kJson,
       {"State"},
       {},
       noCheck},
      {"ExposureTimeTruncatesToWholeMilliseconds",
       "GET",
       "/v1/config/exposure-time",
       "",
       withConfiguration(1'999'999, ""),
       200,
       "{\"value\":1}\n",
       kJson,
       {"Configuration"},
       {},
       noCheck},
      {"NegativeExposureTimeTruncatesTowardZero",
       "GET",
       "/v1/config/exposure-time",
       "",
       withConfiguration(-1'500'000, ""),
       200,
       "{\"value\":-1}\n",
       kJson,
       {"Configuration"},
       {},
       noCheck},
      {"FilenameIsJsonText",
       "GET",
       "/v1/config/filename",
       "",
       withConfiguration(0, "a<b>&\"c\".h5"),
       200,
       "{\"value\":\"a\\u003cb\\u003e\\u0026\\\"c\\\".h5\"}\n",
       kJson,
       {"Configuration"},
       {},
       noCheck},
      {"DeleteOnConfigurationIsNotAllowed",
       "DELETE",
       "/v1/config/filename",
       "",
       noSetup,
       405,
       R"({"error": "method not allowed"})",
       kJson,
       {},
       {},
       noCheck},
      {"PostOnConfigurationIsNotAllowed",
       "POST",
       "/v1/config/exposure-time",
       "{\"value\": 5}",
       noSetup,
       405,
       R"({"error": "method not allowed"})",
       kJson,
       {},
       {},
       noCheck},
      {"HeadOnConfigurationIsNotAllowed",
       "HEAD",
       "/v1/config/exposure-time",
       "",
       noSetup,
       405,
       "",
       kJson,
       {},
       {},
       noCheck},
  };
}

// The status tells how far a body got. One that cannot be read as a JSON object gives 500 with the
// reader's message; one that can, but whose value is missing, null, of the wrong type or out of
// range, gives 409 and no call on the application. A bare null counts as an empty object, so it
// gives 409, while a bare 5 gives 500. Reading stops after the first JSON value, so text behind it
// is ignored. Keys match in any case and the last match wins: value 1 followed by Value 2 stores
// 2.
std::vector<EndpointCase> writeCases() {
  // The value is in milliseconds and its exponent is worked out: 2.5e3 is 2500 ms, stored as
  // 2'500'000'000 ns. Negative values are accepted, and -2.7 is cut to -2, not rounded down to -3.
  const std::string exposure = "/v1/config/exposure-time";
  const std::string filename = "/v1/config/filename";
  const std::string notInt = R"({"error": "Exposure time is expected to be int"})";
  // Numbers are judged by type, whatever their size: 1e99999999999999999999 as a file name gives
  // this text and not a range error.
  const std::string notString = R"({"error": "Filename is expected to be string"})";
  // The limits apply after the fraction is cut and are the same on both sides: 2147483647.9
  // becomes 2147483647 and is stored, while 2147483648 and -2147483648 are refused, though the
  // latter fits 32 bits. 4294967301 is 2^32 + 5, which a check made after narrowing to 32 bits
  // would take for 5.
  const std::string outOfRange = R"({"error": "Exposure time is out of range"})";
  const std::vector<std::string> update = {"UpdateConfiguration"};
  return {
      {"FractionIsTruncated",
       "PUT",
       exposure,
       R"({"value": 1.9})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       [](FakeApplication& app) {
         // 1.9 ms is cut to 1 ms, which is 1'000'000 ns, and the file name set before stays.
         EXPECT_EQ(app.configuration(), (types::Configuration{base::Duration(1'000'000), "keep.h5"}));
       }},
      {"NegativeFractionIsTruncatedTowardZero",
       "PUT",
       exposure,
       R"({"value": -2.7})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(-2'000'000)},
      {"NegativeIsStored",
       "PUT",
       exposure,
       R"({"value": -5})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(-5'000'000)},
      {"ExponentIsANumber",
       "PUT",
       exposure,
       R"({"value": 2.5e3})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(2'500'000'000)},
      {"KeyCaseIsIgnored",
       "PUT",
       exposure,
       R"({"VALUE": 250})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(250'000'000)},
      {"LastMatchingKeyWins",
       "PUT",
       exposure,
       R"({"value": 1, "Value": 2})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(2'000'000)},
      {"TextAfterFirstValueIsNotRead",
       "PUT",
       exposure,
       R"({"value": 250} and then {"value":)",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(250'000'000)},
      {"LargestExposureTime",
       "PUT",
       exposure,
       R"({"value": 2147483647.9})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(2'147'483'647'000'000)},
      {"SmallestExposureTime",
       "PUT",
       exposure,
       R"({"value": -2147483647.9})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(-2'147'483'647'000'000)},
      {"ExposureTimeBeyondRange",
       "PUT",
       exposure,
       R"({"value": 2147483648})",
       kStartConfig,
       409,
       outOfRange,
       kJson,
       {},
       {},
       expectUnchanged},
      {"ExposureTimeBelowRange",
       "PUT",
       exposure,
       R"({"value": -2147483648})",
       kStartConfig,
       409,
       outOfRange,
       kJson,
       {},
       {},
       expectUnchanged},
      {"ExposureTimeThatWouldWrapIn32Bits",
       "PUT",
       exposure,
       R"({"value": 4294967301})",
       kStartConfig,
       409,
       outOfRange,
       kJson,
       {},
       {},
       expectUnchanged},
      {"HugeUnsignedExposureTime",
       "PUT",
       exposure,
       R"({"value": 18446744073709551615})",
       kStartConfig,
       409,
       outOfRange,
       kJson,
       {},
       {},
       expectUnchanged},
      {"InfiniteExposureTime",
       "PUT",
       exposure,
       R"({"value": 1e400})",
       kStartConfig,
       409,
       outOfRange,
       kJson,
       {},
       {},
       expectUnchanged},
      {"NegativeInfiniteExposureTime",
       "PUT",
       exposure,
       R"({"value": -1e400})",
       kStartConfig,
       409,
       outOfRange,
       kJson,
       {},
       {},
       expectUnchanged},
      {"HugeExponentIsOutOfRange",
       "PUT",
       exposure,
       R"({"value": 1e99999999999999999999})",
       kStartConfig,
       409,
       outOfRange,
       kJson,
       {},
       {},
       expectUnchanged},
      // Exact truncation: no rounding up through a double, no failure on exponents of any size.
      {"JustBelowOneIsZero",
       "PUT",
       exposure,
       R"({"value": 0.9999999999999999})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(0)},
      {"JustBelowTwoIsOne",
       "PUT",
       exposure,
       R"({"value": 1.9999999999999998})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(1'000'000)},
      {"ZeroWithHugeExponent",
       "PUT",
       exposure,
       R"({"value": 0e99999999999})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(0)},
      {"TinyExponentIsZero",
       "PUT",
       exposure,
       R"({"value": 1e-99999999999999999999})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectExposure(0)},
      {"TextIsNotAnExposureTime",
       "PUT",
       exposure,
       R"({"value": "100"})",
       kStartConfig,
       409,
       notInt,
       kJson,
       {},
       {},
       expectUnchanged},
      {"BoolIsNotAnExposureTime",
       "PUT",
       exposure,
       R"({"value": true})",
       kStartConfig,
       409,
       notInt,
       kJson,
       {},
       {},
       expectUnchanged},
      {"ArrayIsNotAnExposureTime",
       "PUT",
       exposure,
       R"({"value": [1]})",
       kStartConfig,
       409,
       notInt,
       kJson,
       {},
       {},
       expectUnchanged},
      {"EmptyObjectOnExposureTime", "PUT", exposure, "{}", kStartConfig, 409, notInt, kJson, {}, {}, expectUnchanged},
      {"NullValueOnExposureTime",
       "PUT",
       exposure,
       R"({"value": null})",
       kStartConfig,
       409,
       notInt,
       kJson,
       {},
       {},
       expectUnchanged},
      {"BareNullOnExposureTime", "PUT", exposure, "null", kStartConfig, 409, notInt, kJson, {}, {}, expectUnchanged},
      {"FilenameIsStored",
       "PUT",
       filename,
       R"({"value": "run<1>.h5"})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       [](FakeApplication& app) {
         EXPECT_EQ(app.configuration(), (types::Configuration{base::Duration(7'000'000), "run<1>.h5"}));
       }},
      {"EscapedFilename",
       "PUT",
       filename,
       R"({"value": "a\"b\\c\u00e9"})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectFilename("a\"b\\c\xC3\xA9")},
      {"HugeNumberIsNotAFilename",
       "PUT",
       filename,
       R"({"value": 1e99999999999999999999})",
       kStartConfig,
       409,
       notString,
       kJson,
       {},
       {},
       expectUnchanged},
      {"LoneSurrogatesInFilename",
       "PUT",
       filename,
       R"({"value": "a\ud800b\udc00"})",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectFilename("a\xEF\xBF\xBD"
                      "b\xEF\xBF\xBD")},
      {"InvalidUtf8InFilename",
       "PUT",
       filename,
       "{\"value\": \"a\xFF\"}",
       kStartConfig,
       200,
       "",
       kJson,
       update,
       {},
       expectFilename("a\xEF\xBF\xBD")},
      {"NumberIsNotAFilename",
       "PUT",
       filename,
       R"({"value": 5})",
       kStartConfig,
       409,
       notString,
       kJson,
       {},
       {},
       expectUnchanged},
      {"EmptyObjectOnFilename", "PUT", filename, "{}", kStartConfig, 409, notString, kJson, {}, {}, expectUnchanged},
      {"NullValueOnFilename",
       "PUT",
       filename,
       R"({"value": null})",
       kStartConfig,
       409,
       notString,
       kJson,
       {},
       {},
       expectUnchanged},
      {"BareNullOnFilename", "PUT", filename, "null", kStartConfig, 409, notString, kJson, {}, {}, expectUnchanged},
      {"EmptyBody", "PUT", exposure, "", kStartConfig, 500, R"({"error": "EOF"})", kJson, {}, {}, expectUnchanged},
      {"BlankBody",
       "PUT",
       filename,
       " \r\n\t",
       kStartConfig,
       500,
       R"({"error": "EOF"})",
       kJson,
       {},
       {},
       expectUnchanged},
      {"BodyCutInsideValue",
       "PUT",
       exposure,
       R"({"value": 25)",
       kStartConfig,
       500,
       R"({"error": "unexpected EOF"})",
       kJson,
       {},
       {},
       expectUnchanged},
      {"BodyIsNotJson",
       "PUT",
       filename,
       "x=1",
       kStartConfig,
       500,
       R"({"error": "invalid character 'x' looking for beginning of value"})",
       kJson,
       {},
       {},
       expectUnchanged},
      {"BrokenStringEscapeIsEscapedInReply",
       "PUT",
       filename,
       R"({"value": "a\qb"})",
       kStartConfig,
       500,
       R"({"error": "invalid character 'q' in string escape code"})",
       kJson,
       {},
       {},
       expectUnchanged},
      {"QuoteInReaderErrorIsEscaped",
       "PUT",
       filename,
       R"({"value" "x"})",
       kStartConfig,
       500,
       R"({"error": "invalid character '\"' after object key"})",
       kJson,
       {},
       {},
       expectUnchanged},
      {"NumberIsNotAnObject",
       "PUT",
       exposure,
       "5",
       kStartConfig,
       500,
       R"({"error": "json: cannot unmarshal number into a value object"})",
       kJson,
       {},
       {},
       expectUnchanged},
      {"RefusedWhileAcquiring",
       "PUT",
       exposure,
       R"({"value": 5})",
       [](FakeApplication& app) {
         // The start configuration is set before the failure, since expectUnchanged compares with
         // it. The value 5 is valid, so the call is made and recorded, and the refusal comes from
         // the application: 500 with its text, not 409.
         kStartConfig(app);
         app.failWith("UpdateConfiguration", "cannot configure while acquiring");
       },
       500,
       R"({"error": "cannot configure while acquiring"})",
       kJson,
       update,
       {},
       expectUnchanged},
  };
}

// The three control operations answer alike, so each gets one success and one failure row built
// from its name. A failure shows up twice: as JSON in the reply and as raw text in the log. The
// last case tells the two apart, with a tab and the byte 01 escaped in the reply but logged as
// they are.
std::vector<EndpointCase> operationCases() {
  std::vector<EndpointCase> cases;
  for (const std::string op : {"Start", "Stop", "Reset"}) {
    std::string path = "/v1/";
    // The route is the name in lower case: Start becomes /v1/start, while the call name and log
    // text keep the capital.
    for (const char c : op) path.push_back(static_cast<char>(std::tolower(c)));
    cases.push_back({op + "Succeeds",
                     "POST",
                     path,
                     "ignored body",
                     noSetup,
                     200,
                     "",
                     kJson,
                     {op},
                     {"self.application." + op + "() has returned"},
                     noCheck});
    cases.push_back({op + "Fails",
                     "POST",
                     path,
                     "",
                     failing(op, "cannot " + op + " now"),
                     500,
                     R"({"error": "cannot )" + op + R"( now"})",
                     kJson,
                     {op},
                     {"Unable to " + op + ": cannot " + op + " now"},
                     noCheck});
  }
  // Error texts become valid JSON strings: quote, backslash and control characters escaped.
  cases.push_back({"ErrorTextIsEscaped",
                   "POST",
                   "/v1/start",
                   "",
                   failing("Start", "say \"hi\" \\ now\tthen\x01"),
                   500,
                   R"({"error": "say \"hi\" \\ now\tthen\u0001"})",
                   kJson,
                   {"Start"},
                   {"Unable to Start: say \"hi\" \\ now\tthen\x01"},
                   noCheck});
  return cases;
}

// The plain tests further down use this suite name too. They do not clash, since the parameterised
// suite is registered with its prefix, as in Routing/EndpointTest, and the plain ones as
// EndpointTest.
class EndpointTest : public ::testing::TestWithParam<EndpointCase> {};

// Runs one table row against a fresh fake, server and connection, so that rows do not share state
// through them. The locals are destroyed in reverse order: client, log, server and last the
// application that the server was given.
TEST_P(EndpointTest, Answers) {
  const EndpointCase& c = GetParam();
  FakeApplication app;
  c.setup(app);
  RunningServer server(app);
  base::LogCapture log;
  Client client(server.port());

  const Reply reply = client.request(c.method, c.target, c.body);

  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.replyBody);
  EXPECT_THAT(reply.contentTypes, ElementsAreArray(c.contentTypes));
  EXPECT_THAT(app.calls(), ElementsAreArray(c.calls));
  // The request line is logged with the target as sent: /v1/state?verbose=1 with its query, and
  // /v1/%73tate still escaped.
  std::vector<std::string> logs = {c.method + " " + c.target};
  logs.insert(logs.end(), c.logs.begin(), c.logs.end());
  // Compares the full log in order, so a stray line fails too. It is read as soon as the reply is
  // in, which needs the server to log before it answers.
  EXPECT_THAT(log.messages(), ElementsAreArray(logs));
  c.check(app);
}

// Becomes the last part of the test name, so each name must be unique within its table and consist
// of letters, digits or underscores; GoogleTest rejects others.
std::string caseName(const ::testing::TestParamInfo<EndpointCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Routing, EndpointTest, ::testing::ValuesIn(routingCases()), caseName);
INSTANTIATE_TEST_SUITE_P(StateAndRead, EndpointTest, ::testing::ValuesIn(stateAndReadCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Write, EndpointTest, ::testing::ValuesIn(writeCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Operations, EndpointTest, ::testing::ValuesIn(operationCases()), caseName);

TEST(EndpointTest, MethodFilterSetsNoSniff) {
  FakeApplication app;
  RunningServer server(app);
  Client client(server.port());
  const Reply reply = client.request("POST", "/v1/state");
  EXPECT_EQ(reply.headers.at("X-Content-Type-Options"), "nosniff");
  // 19 is the 18 characters of the 404 text plus its newline.
  EXPECT_EQ(reply.headers.at("Content-Length"), "19");
}

// Each start names its series in a header; a refused start names none.
TEST(EndpointTest, StartNamesTheSeriesInAHeader) {
  FakeApplication app;
  RunningServer server(app);
  Client client(server.port());
  // Both requests use the same connection and the same fake, whose series ids count up from 1.
  for (const std::string expected : {"1", "2"}) {
    const Reply reply = client.request("POST", "/v1/start");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "");
    ASSERT_TRUE(reply.headers.contains(std::string(kSeriesIdHeader)));
    EXPECT_EQ(reply.headers.at(std::string(kSeriesIdHeader)), expected);
  }
  // Takes effect on the running server, between two requests, so the same connection sees success
  // and then refusal.
  app.failWith("Start", "cannot start now");
  const Reply refused = client.request("POST", "/v1/start");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_FALSE(refused.headers.contains(std::string(kSeriesIdHeader)));
  EXPECT_FALSE(client.request("POST", "/v1/stop").headers.contains(std::string(kSeriesIdHeader)));
}

TEST(EndpointTest, NotAllowedNamesTheMethodsOfThePath) {
  FakeApplication app;
  RunningServer server(app);
  Client client(server.port());
  for (const std::string path : {"/v1/config/exposure-time", "/v1/config/filename"}) {
    const Reply reply = client.request("DELETE", path);
    EXPECT_EQ(reply.status, 405u) << path;
    // HTTP requires a 405 to carry Allow. The text is compared whole, so the order, GET before
    // PUT, counts.
    EXPECT_EQ(reply.headers.at("Allow"), "GET, PUT") << path;
  }
}

TEST(RouteTableTest, NamesEveryRouteWithItsMethods) {
  std::vector<std::pair<std::string, std::string>> routes;
  // The list is compared in table order, with the methods as the Allow text, so a route added,
  // dropped or moved must be changed here too.
  for (const Route& route : RouteTable()) routes.emplace_back(route.path, allowHeader(route));
  EXPECT_THAT(routes, ElementsAreArray(std::vector<std::pair<std::string, std::string>>{
                          {"/v1/state", "GET"},
                          {"/v1/config/exposure-time", "GET, PUT"},
                          {"/v1/config/filename", "GET, PUT"},
                          {"/v1/start", "POST"},
                          {"/v1/stop", "POST"},
                          {"/v1/reset", "POST"},
                          {"/metrics", "GET"},
                          {"/", "GET"},
                      }));
}

TEST(EndpointTest, HeadReplyKeepsLengthOfTheBodyItLeavesOut) {
  FakeApplication app;
  RunningServer server(app);
  Client client(server.port());
  const Reply reply = client.request("HEAD", "/v1/state");
  EXPECT_EQ(reply.body, "");
  // HEAD is refused on this route, so the length is that of the 404 text and not of the state.
  EXPECT_EQ(reply.headers.at("Content-Length"), "19");
  // The connection stays usable: no body bytes were left behind.
  EXPECT_EQ(client.request("GET", "/v1/state").status, 200u);
}

TEST(EndpointTest, RootFailsWhenBuildTimeHasNoJsonForm) {
  FakeApplication app;
  types::BuildMeta meta = testBuildMeta();
  meta.BuildTime.seconds = 253402300800;  // the year 10000
  // Asking the same function for its error keeps the message out of the test; the server has to
  // report whatever text it gives.
  const auto expected = types::buildMetaJson(meta);
  ASSERT_FALSE(expected.has_value());
  RunningServer server(app, meta);
  Client client(server.port());
  const Reply reply = client.request("GET", "/");
  EXPECT_EQ(reply.status, 500u);
  std::string body = "{\"error\": ";
  base::appendJsonString(body, expected.error().text());
  EXPECT_EQ(reply.body, body + "}");
  EXPECT_THAT(reply.contentTypes, ElementsAreArray(kJson));
}

struct RedirectCase {
  std::string name;
  std::string method;
  std::string target;
  std::string location;
};

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

// Unclean paths are redirected before any middleware: no log line, no call, and an empty body
// without a content type.
TEST_P(RedirectTest, RedirectsToCleanPath) {
  const RedirectCase& c = GetParam();
  FakeApplication app;
  RunningServer server(app);
  base::LogCapture log;
  Client client(server.port());

  const Reply reply = client.request(c.method, c.target);

  EXPECT_EQ(reply.status, 301u);
  EXPECT_EQ(reply.headers.at("Location"), c.location);
  EXPECT_EQ(reply.body, "");
  // The length has to be stated: without it a client would wait for the connection to close to
  // know that the body has ended.
  EXPECT_EQ(reply.headers.at("Content-Length"), "0");
  EXPECT_TRUE(reply.contentTypes.empty());
  EXPECT_TRUE(app.calls().empty());
  EXPECT_TRUE(log.messages().empty());
}

// Cleaning works on the decoded path: %2e%2e counts as two dots, so /v1/%2e%2e/v1/state becomes
// /v1/state. Two dots take away the segment before them, and at the root they have no effect, so
// /../.. gives the root. What is left is escaped again, which keeps %20 and %22 in the header. The
// clean path need not be a route: /v1/config/ and /a/b%20c%22 are reached by a redirect as well,
// and POST and PUT are redirected like GET.
INSTANTIATE_TEST_SUITE_P(
    Paths, RedirectTest,
    ::testing::Values(RedirectCase{"DoubledSlash", "GET", "//v1/state", "/v1/state"},
                      RedirectCase{"DotSegment", "GET", "/v1/./state", "/v1/state"},
                      RedirectCase{"DotDotSegment", "POST", "/v1/x/../start", "/v1/start"},
                      RedirectCase{"AboveRoot", "GET", "/../..", "/"},
                      RedirectCase{"QueryIsKept", "GET", "/v1//state?a=1&b=2", "/v1/state?a=1&b=2"},
                      RedirectCase{"TrailingSlashIsKept", "PUT", "/v1//config/", "/v1/config/"},
                      RedirectCase{"EncodedDotDot", "GET", "/v1/%2e%2e/v1/state", "/v1/state"},
                      RedirectCase{"SpecialCharactersEscaped", "GET", "/a//b%20c%22", "/a/b%20c%22"}),
    [](const ::testing::TestParamInfo<RedirectCase>& p) { return p.param.name; });

}  // namespace
}  // namespace httpserver::testing

namespace httpserver::testing {
namespace {

// A target as long as the header allows is logged cut, with its length, so that one request
// cannot write 64 KiB into the log.
TEST(RequestLog, LongTargetsAreCutWithTheirLength) {
  FakeApplication app;
  RunningServer server(app);
  base::LogCapture log;
  Client client(server.port());
  // The 10 characters before the filler make 10010 in all. The length is in the query and not in
  // the path, so the route still matches and gives 200.
  const std::string target = "/v1/state?" + std::string(10000, 'a');
  EXPECT_EQ(client.request("GET", target).status, 200u);
  // The limit counts from the start of the target: 256 characters are the 10 up to the question
  // mark and 246 of filler, and the size that follows is the full 10010.
  EXPECT_THAT(log.messages(), ::testing::ElementsAre("GET " + target.substr(0, 256) + "... (" +
                                                     std::to_string(target.size()) + " bytes)"));
}

}  // namespace
}  // namespace httpserver::testing
