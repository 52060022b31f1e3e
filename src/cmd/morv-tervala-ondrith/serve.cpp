#include "cmd/morv-tervala-ondrith/serve.h"

#include <fmt/format.h>
#include <malloc.h>

#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "cmd/morv-tervala-ondrith/adapters.h"
#include "cmd/morv-tervala-ondrith/termination.h"
#include "httpserver/httpserver.h"
#include "streamer/dummy_output.h"
#include "streamer/monitor.h"
#include "streamer/streamer.h"

namespace cmd {
namespace {

// How long the batches queued at a terminating signal may take to reach the receiver: as long as
// it takes them, but with the stop (at most streamer::kStopBound) inside the service unit's stop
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
  std::unique_ptr<streamer::monitor> receivers;

  streamer::OutputStream& stream() { return dummy ? static_cast<streamer::OutputStream&>(*dummy) : *transportOutput; }
  streamer::ConnectionMonitor& monitor() {
    return dummy ? static_cast<streamer::ConnectionMonitor&>(*dummy) : *receivers;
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
  out.receivers = streamer::NewMonitor(*out.transportOutput);
  if (auto counting = out.receivers->Monitor(); !counting)
    return base::fail("could not start monitor", counting.error());
  return out;
}

// A terminating signal ends a running series as a stop request would; Stop also waits for a
// series that is starting or cleaning up, and returns at once when none runs. A sent message is
// only queued in libzmq, so the transport then delivers while the receiver takes the batches,
// within a bound, and counts what is left.
void stopForSignal(streamer::streamer& acquisition, skarnel::Skarnel* transport) {
  if (auto stopped = acquisition.Stop(); !stopped) base::log("stop before exiting: {}", stopped.error().text());
  if (transport != nullptr) transport->CloseDelivering(kDeliveryBeforeExit);
}

// Takes the stop off the signals before the streamer it uses goes away.
struct StopOnSignal {
  TerminationSignals& signals;
  StopOnSignal(TerminationSignals& s, streamer::streamer& acquisition, skarnel::Skarnel* transport) : signals(s) {
    signals.setStop([&acquisition, transport] { stopForSignal(acquisition, transport); });
  }
  ~StopOnSignal() { signals.setStop({}); }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
};

// The streamer's counters for the control interface's metrics; read without waiting for it.
class StreamerMetrics final : public httpserver::metricsSource {
 public:
  explicit StreamerMetrics(const streamer::streamer& acquisition) : acquisition_(acquisition) {}
  httpserver::AcquisitionStatistics Statistics() const override { return acquisition_.Statistics(); }

 private:
  const streamer::streamer& acquisition_;
};

}  // namespace

base::Status serve(const std::string& configFile, bool dummyOutput, std::int64_t controlPort, std::int64_t dataPort,
                   std::int64_t /*metaPort: accepted, not used*/, const types::BuildMeta& buildMeta) {
  // Batch buffers run to tens of megabytes. Taken from the heap rather than mapped one by one, and
  // with the heap never trimmed, a freed buffer's pages stay for the next one instead of being
  // returned to the system and faulted in afresh.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);

  // Before the first thread of the service starts, so that none of them takes these signals.
  TerminationSignals signals;

  Output output;
  if (dummyOutput) {
    output.dummy = std::make_unique<streamer::DummyOutput>(std::cout, 200, 1);
  } else {
    auto network = networkOutput(dataPort);
    if (!network) return std::unexpected(network.error());
    output = std::move(*network);
  }

  auto wrapper = sdk::sdkWrapper::Init(configFile);
  if (!wrapper) return base::fail("could not serve application", wrapper.error());
  Device device(std::move(*wrapper));

  std::optional<streamer::streamer> made;
  try {
    made.emplace(output.stream(), output.monitor(), device);
  } catch (const std::system_error& e) {
    return base::fail(fmt::format("could not serve application: cannot start the control thread: {}", e.what()));
  }
  streamer::streamer& acquisition = *made;
  const StopOnSignal stopOnSignal(signals, acquisition, output.transport.get());
  const StreamerMetrics metrics(acquisition);
  ControlledStreamer controlled(acquisition);
  auto control = httpserver::httpserver::New(controlPort, controlled, buildMeta, &metrics);
  if (auto served = control.ServeForever(); !served) return base::fail("could not start http server", served.error());
  return {};
}

}  // namespace cmd
