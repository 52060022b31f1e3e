#pragma once
// Test support: the usage texts of the program's command line, byte for byte, as the framework
// tests and the end-to-end tests of the built program expect them. The option lists go to
// standard error, the rest to standard output.

#include <string>

namespace cli::expected {

const std::string kProgramUsage =
    "Name: morv-tervala-ondrith\n"
    "Usage: morv-tervala-ondrith <sub-command>\n"
    "Sub commands:\n"
    "  version - Outputs build version\n"
    "  serve   - Starts the server\n";
const std::string kVersionUsage = "Outputs build version\nUsage: version [options] \n\nOptions:\n";
const std::string kVersionOptions = "  -structured\n    \toutput build version as structured data\n";
const std::string kServeUsage =
    "Starts the server\n"
    "Usage: serve [options] <config-file>\n"
    "\n"
    "Arguments:\n"
    "  config-file\n"
    "\tPath to the config/ini file\n"
    "\n"
    "Options:\n";
const std::string kServeOptions =
    "  -control-port int\n"
    "    \tControl port (HTTP) (default 22000)\n"
    "  -data-port int\n"
    "    \tData port (Skarnel ZMQ PUSH) (default 22001)\n"
    "  -dummy-output\n"
    "    \tUse a dummy output (stdout) instead of normal zmq output\n"
    "  -meta-port int\n"
    "    \tMeta port (Skarnel ZMQ PUB) (default 22002)\n";

}  // namespace cli::expected
