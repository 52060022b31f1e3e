#include "cmd/morv-tervala-ondrith/serve.h"

#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

// Asio's scheduler trips g++ 12's null-dereference analysis after inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#pragma GCC diagnostic pop

#include "base/log.h"
#include "cmd/morv-tervala-ondrith/adapters.h"
#include "cmd/morv-tervala-ondrith/termination.h"
#include "httpcore/server.h"
#include "httpserver/httpserver.h"
#include "streamer/dummy_output.h"
#include "streamer/streamer.h"

namespace cmd {
namespace {

// How long the batches queued at a terminating signal may take to reach the receiver: as long as
// it takes them, but with the stop (at most streamer::Streamer::kStopBound) inside the service unit's stop
// time-out of 20 s.
constexpr skarnel::Skarnel::DeliveryBound kDeliveryBeforeExit{
    .total = std::chrono::milliseconds(12000),
    .stalled = std::chrono::milliseconds(3000),
    .linger = std::chrono::milliseconds(500),
};

// The output stream and connection monitor of either mode.
struct Output {
  std::unique_ptr<streamer::DummyOutput> dummy;
  std::unique_ptr<skarnel::Skarnel> transport;
  std::unique_ptr<TransportOutput> transportOutput;

  streamer::OutputStream& stream() { return dummy ? static_cast<streamer::OutputStream&>(*dummy) : *transportOutput; }
  streamer::ConnectionMonitor& monitor() {
    return dummy ? static_cast<streamer::ConnectionMonitor&>(*dummy) : *transportOutput;
  }
};

// The transport would keep only the low 16 bits of the number (70000 binds 4464) and libzmq
// takes 0 as "any free port", which no receiver could find; so both are refused before any
// socket exists.
base::Status checkDataPort(std::int64_t port) {
  if (port >= 1 && port <= 65535) return {};
  return base::fail(fmt::format("invalid data port {}: must be between 1 and 65535", port));
}

base::Result<Output> networkOutput(std::int64_t dataPort) {
  if (auto valid = checkDataPort(dataPort); !valid) return base::fail("could not bind skarnel to port", valid.error());
  Output out;
  auto transport = skarnel::Skarnel::New(dataPort, "PUSH");
  if (!transport) return base::fail("could not serve application", transport.error());
  out.transport = std::move(*transport);
  out.transport->Verbose = true;
  if (auto bound = out.transport->Bind(); !bound) return base::fail("could not bind skarnel to port", bound.error());
  out.transportOutput = std::make_unique<TransportOutput>(*out.transport);
  return out;
}

// A terminating signal ends a running series as a stop request would; Stop also waits for a
// series that is starting or cleaning up, and returns at once when none runs. A sent message is
// only queued in libzmq, so the transport then delivers while the receiver takes the batches,
// within a bound, and counts what is left. True if the series is still stuck in a device call
// after all that: its task cannot be waited for, so the process ends without closing down.
bool stopForSignal(streamer::Streamer& acquisition, skarnel::Skarnel* transport) {
  if (auto stopped = acquisition.Stop(); !stopped) base::log("stop before exiting: {}", stopped.error().text());
  if (transport != nullptr) transport->CloseDelivering(kDeliveryBeforeExit);
  return acquisition.SeriesStillEnding();
}

// The streamer's counters for the control interface's metrics; read without waiting for it.
class StreamerMetrics final : public httpserver::MetricsSource {
 public:
  explicit StreamerMetrics(const streamer::Streamer& acquisition) : acquisition_(acquisition) {}
  httpserver::AcquisitionStatistics Statistics() const override { return acquisition_.Statistics(); }

 private:
  const streamer::Streamer& acquisition_;
};

// The service until a terminating signal (then `endedBy` is that signal) or a failure. Everything
// it made is gone when it returns.
base::Status serveUntilSignal(const std::string& configFile, bool dummyOutput, std::int64_t controlPort,
                              std::int64_t dataPort, const types::BuildMeta& buildMeta, int& endedBy) {
  namespace asio = boost::asio;
  // The event loop of the main thread: the terminating signals, and the end of serving.
  asio::io_context events{1};

  Output output;
  if (dummyOutput) {
    output.dummy = std::make_unique<streamer::DummyOutput>(std::cout, 200, 1);
  } else {
    auto network = networkOutput(dataPort);
    if (!network) return std::unexpected(network.error());
    output = std::move(*network);
  }

  auto wrapper = sdk::SdkWrapper::Init(configFile);
  if (!wrapper) return base::fail("could not serve application", wrapper.error());
  Device device(std::move(*wrapper));

  std::optional<streamer::Streamer> made;
  try {
    made.emplace(output.stream(), output.monitor(), device);
  } catch (const std::system_error& e) {
    return base::fail(fmt::format("could not serve application: cannot start the control thread: {}", e.what()));
  }
  streamer::Streamer& acquisition = *made;
  const StreamerMetrics metrics(acquisition);
  ControlledStreamer controlled(acquisition);
  auto control = httpserver::HttpServer::New(controlPort, controlled, buildMeta, &metrics);
  auto listening = control.Listen();
  if (!listening) return base::fail("could not start http server", listening.error());
  httpcore::Server& http = **listening;

  // Until here a terminating signal ends the process by its default action.
  std::jthread stopper;
  auto stopThenClose = [&] {
    const bool stuck = stopForSignal(acquisition, output.transport.get());
    asio::post(events, [&, stuck] {
      if (stuck) {
        base::log("the series is still stuck in a device call: ending without closing down");
        endBySignal(endedBy);
      }
      http.shutdown();
    });
  };
  TerminationSignals signals(events, [&](int signal) {
    endedBy = signal;
    // The stop waits for the series; the event loop meanwhile takes a second signal.
    try {
      stopper = std::jthread(stopThenClose);
    } catch (const std::system_error& e) {
      base::log("cannot start the stop's thread ({}): stopping on the event loop", e.what());
      stopThenClose();
    }
  });

  base::Status served;
  std::jthread serving;
  try {
    serving = std::jthread([&] {
      served = http.serve();
      events.stop();
    });
  } catch (const std::system_error& e) {
    return base::fail(fmt::format("could not start http server: cannot start its thread: {}", e.what()));
  }
  events.run();
  // From here a second signal ends the process at once, by its default action.
  signals.release();
  serving.join();
  if (!served) return base::fail("could not start http server", served.error());
  return {};
}

}  // namespace

base::Status serve(const std::string& configFile, bool dummyOutput, std::int64_t controlPort, std::int64_t dataPort,
                   std::int64_t /*metaPort: accepted, not used*/, const types::BuildMeta& buildMeta) {
  int endedBy = 0;
  if (auto served = serveUntilSignal(configFile, dummyOutput, controlPort, dataPort, buildMeta, endedBy); !served) {
    return served;
  }
  // Closed down in order: the process ends as the signal ends it by default.
  if (endedBy != 0) endBySignal(endedBy);
  return {};
}

}  // namespace cmd
