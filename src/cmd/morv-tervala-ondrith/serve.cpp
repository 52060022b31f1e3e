#include "cmd/morv-tervala-ondrith/serve.h"

#include <malloc.h>

#include <iostream>
#include <memory>

#include "cmd/morv-tervala-ondrith/adapters.h"
#include "httpserver/httpserver.h"
#include "streamer/dummy_output.h"
#include "streamer/monitor.h"
#include "streamer/streamer.h"

namespace cmd {
namespace {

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

base::Result<Output> networkOutput(std::int64_t dataPort) {
  Output out;
  auto transport = skarnel::Skarnel::New(dataPort, "PUSH");
  if (!transport) return base::fail("could not serve application", transport.error());
  out.transport = std::move(*transport);
  out.transport->Verbose = true;
  if (auto bound = out.transport->Bind(); !bound) return base::fail("could not bind skarnel to port", bound.error());
  out.transportOutput = std::make_unique<TransportOutput>(*out.transport);
  out.receivers = streamer::NewMonitor(*out.transportOutput);
  if (auto counting = out.receivers->Monitor(); !counting) return base::fail("could not start monitor", counting.error());
  return out;
}

}  // namespace

base::Status serve(const std::string& configFile, bool dummyOutput, std::int64_t controlPort, std::int64_t dataPort,
                   std::int64_t /*metaPort: accepted, not used*/, const types::BuildMeta& buildMeta) {
  // Batch buffers run to tens of megabytes. Taken from the heap rather than mapped one by one, and
  // with the heap never trimmed, a freed buffer's pages stay for the next one instead of being
  // returned to the system and faulted in afresh.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);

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

  streamer::streamer acquisition(output.stream(), output.monitor(), device);
  auto control = httpserver::httpserver::New(controlPort, acquisition, buildMeta);
  if (auto served = control.ServeForever(); !served) return base::fail("could not start http server", served.error());
  return {};
}

}  // namespace cmd
