// Program entry of morv-tervala-ondrith: build metadata, logger, command line, exit status.

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "cli/cli.h"
#include "cmd/morv-tervala-ondrith/build_meta.h"
#include "cmd/morv-tervala-ondrith/commands.h"
#include "cmd/morv-tervala-ondrith/startup.h"
#include "types/state.h"

int main(int argc, char* argv[]) {
  // Only a faulty build gets here with a bad build time; nothing else is set up yet.
  const std::string_view buildTimeText = cmd::buildMetaBuildTime.empty() ? "0" : cmd::buildMetaBuildTime;
  const auto buildTime = cmd::parseBuildTime(buildTimeText);
  if (!buildTime) base::fatal(buildTime.error().text());

  base::setupLogging();
  auto app = cli::New("morv-tervala-ondrith");
  const types::BuildMeta buildMeta{
      .ApplicationName = app.Name,
      .Version = cmd::trimSpace(cmd::buildMetaVersion),
      .BuildTime = {.seconds = *buildTime, .nanoseconds = 0},
      .GitURL = cmd::trimSpace(cmd::buildMetaGitURL),
      .GitHash = cmd::trimSpace(cmd::buildMetaGitHash),
  };
  cmd::addVersion(app, buildMeta);
  cmd::addServe(app, buildMeta);
  // The one place that ends the process for the framework, parse errors and help requests included.
  return app.Run(std::vector<std::string>(argv, argv + argc));
}
