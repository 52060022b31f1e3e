// Start-up failures of the service, in the order the service is assembled.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "service_fixture.h"

namespace e2e {
namespace {

using httpcore::testing::request;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds a TCP port on all addresses, as another program would.
class PortTaker {
 public:
  // Close-on-exec keeps the service that a test starts from inheriting this socket.
  explicit PortTaker(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Linux lets two sockets that both set SO_REUSEADDR bind the same port as long as neither
    // listens, so bind alone might not make the service's own bind fail.
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~PortTaker() { ::close(fd_); }

 private:
  int fd_;
};

using StartupTest = ServiceTest;

// Both faults are present and the error names the port, which shows the order: the data socket is
// bound before the ini file is read.
TEST_F(StartupTest, DataPortInUseEndsBeforeTheIniFileIsRead) {
  PortTaker taken(dataPort);
  auto f = run(serveArgs((dir / "missing.ini").string()));
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out,
            "error: could not bind skarnel to port: could not bind to data socket for publishing: address already in "
            "use\n");
  EXPECT_THAT(f.err, Not(HasSubstr("Control interface")));
}

TEST_F(StartupTest, MissingIniFileEndsAfterTheDataPortWasBound) {
  auto f = run(serveArgs((dir / "missing.ini").string()));
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out,
            "error: could not serve application: SC_TDC_ERR_BADCONFI (-9) - Inifile cannot be found or has incorrect "
            "syntax.\n");
  EXPECT_THAT(f.err, HasSubstr("streamer data socket bound to tcp://*:" + std::to_string(dataPort)));
  EXPECT_THAT(f.err, Not(HasSubstr("Control interface")));
}

TEST_F(StartupTest, ControlPortInUseEndsAfterTheDeviceWasInitialised) {
  PortTaker taken(controlPort);
  // Empty settings still give an ini file with its [simulator] section and report path, enough to
  // initialise the device.
  auto f = run(serveArgs(ini("")));
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.out, testing::StartsWith("error: could not start http server: "));
  EXPECT_THAT(f.out, HasSubstr("address already in use"));
  // The line is logged before the port is listened on, so it appears although the server then
  // fails to start.
  EXPECT_THAT(f.err, HasSubstr("Control interface serving on :" + std::to_string(controlPort)));
}

// A taken data port ends a normal start, as the first test shows; here the service comes up and
// answers, so dummy output does not need that port.
TEST_F(StartupTest, DummyOutputOpensNoDataSocket) {
  PortTaker taken(dataPort);
  startService("", true);
  EXPECT_EQ(request(controlPort, "GET", "/v1/state").status, 200);
  EXPECT_THAT(service->err(), Not(HasSubstr("streamer data socket bound")));
}

}  // namespace
}  // namespace e2e
