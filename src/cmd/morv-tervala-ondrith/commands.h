#pragma once
// The sub-commands of the program, each with its options, arguments and action.

#include "cli/cli.h"
#include "types/state.h"

namespace cmd {

// `version [-structured]`
void addVersion(cli::App& app, const types::BuildMeta& buildMeta);

// `serve [-control-port n] [-data-port n] [-meta-port n] [-dummy-output] <config-file>`
void addServe(cli::App& app, const types::BuildMeta& buildMeta);

}  // namespace cmd
