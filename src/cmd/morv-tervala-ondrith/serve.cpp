#include "cmd/morv-tervala-ondrith/serve.h"

namespace cmd {

// Stands in until the components that make up the service are assembled here.
base::Status serve(const std::string& /*configFile*/, bool /*dummyOutput*/, std::int64_t /*controlPort*/,
                   std::int64_t /*dataPort*/, std::int64_t /*metaPort*/, const types::BuildMeta& /*buildMeta*/) {
  return base::fail("the service is not built yet");
}

}  // namespace cmd
