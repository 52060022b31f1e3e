#include "cmd/morv-tervala-ondrith/commands.h"

#include "cmd/morv-tervala-ondrith/descriptors.h"
#include "cmd/morv-tervala-ondrith/serve.h"
#include "cmd/morv-tervala-ondrith/version.h"

namespace cmd {

// Each action keeps its own copy of the build metadata and reads its option values only when it
// runs, after the parser has stored them.

void addVersion(cli::App& app, const types::BuildMeta& buildMeta) {
  auto& command = app.AddSubCommand("version", "Outputs build version");
  const bool* structured = command.FlagSet.Bool("structured", false, "output build version as structured data");
  command.Action = [structured, buildMeta](const std::vector<std::string>&) { return version(*structured, buildMeta); };
}

void addServe(cli::App& app, const types::BuildMeta& buildMeta) {
  auto& command = app.AddSubCommand("serve", "Starts the server");
  const std::int64_t* controlPort = command.FlagSet.Int64("control-port", 22000, "Control port (HTTP)");
  const std::int64_t* dataPort = command.FlagSet.Int64("data-port", 22001, "Data port (Skarnel ZMQ PUSH)");
  const std::int64_t* metaPort = command.FlagSet.Int64("meta-port", 22002, "Meta port (Skarnel ZMQ PUB)");
  const bool* dummyOutput =
      command.FlagSet.Bool("dummy-output", false, "Use a dummy output (stdout) instead of normal zmq output");
  command.AddArgument("config-file", "Path to the config/ini file");
  // The framework calls the action with exactly one argument.
  command.Action = [=](const std::vector<std::string>& arguments) -> base::Status {
    if (auto enough = ensureDescriptors(); !enough) return base::fail("could not serve application", enough.error());
    return serve(arguments.front(), *dummyOutput, *controlPort, *dataPort, *metaPort, buildMeta);
  };
}

}  // namespace cmd
