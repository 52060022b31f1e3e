#pragma once
// The built service on the simulated detector, on free loopback ports, in a scratch directory.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "httpcore/test_support.h"
#include "support/process.h"
#include "testkit/eventually.h"
#include "testkit/scratch_directory.h"

namespace e2e {

class ServiceTest : public ::testing::Test {
 protected:
  // Cases of one test that call TearDown and SetUp again each get a fresh folder.
  void SetUp() override {
    scratch.emplace("morv-e2e");
    dir = scratch->path();
    controlPort = freePort();
    dataPort = freePort();
    while (dataPort == controlPort) dataPort = freePort();
  }
  void TearDown() override {
    service.reset();
    scratch.reset();
  }

  // Writes the simulator's ini file; the report goes to report.jsonl beside it.
  std::string ini(const std::string& settings) {
    const auto path = dir / "detector.ini";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed on. The settings land in the [simulator] section.
    std::ofstream(path) << "[simulator]\nreport_file = " << (dir / "report.jsonl").string() << "\n" << settings;
    return path.string();
  }

  std::vector<std::string> serveArgs(const std::string& iniPath, bool dummy = false) {
    std::vector<std::string> args = {binary("morv-tervala-ondrith"), "serve",      "-control-port",
                                     std::to_string(controlPort),    "-data-port", std::to_string(dataPort)};
    if (dummy) args.push_back("-dummy-output");
    args.push_back(iniPath);
    return args;
  }

  void startService(const std::string& settings, bool dummy = false) { launch(serveArgs(ini(settings), dummy)); }

  // The service started with `args` (a command line that ends up serving, such as serveArgs gives),
  // once its control port answers.
  void launch(std::vector<std::string> args) {
    service = std::make_unique<Process>(std::move(args));
    ASSERT_TRUE(service->awaitErr("Control interface serving on")) << service->err();
    // The log line comes before listening; wait for the port to answer.
    ASSERT_TRUE(
        testkit::eventually([&] { return httpcore::testing::request(controlPort, "GET", "/v1/state").status != 0; },
                            testkit::kPatience, std::chrono::milliseconds(10)))
        << "the control port answers";
  }

  std::unique_ptr<Process> receiver(int series) {
    auto r = std::make_unique<Process>(std::vector<std::string>{
        binary("morv-receive"), "-port", std::to_string(dataPort), "-series", std::to_string(series)});
    EXPECT_TRUE(r->awaitErr("receiving from"));
    awaitState(R"("connected_clients":1)");
    return r;
  }

  // Polls /v1/state until its body holds `text`.
  bool awaitState(const std::string& text, std::chrono::seconds timeout = testkit::kPatience) {
    return testkit::eventually(
        [&] {
          return httpcore::testing::request(controlPort, "GET", "/v1/state").body.find(text) != std::string::npos;
        },
        timeout, std::chrono::milliseconds(20));
  }

  void put(const std::string& field, const std::string& json) {
    auto r = httpcore::testing::request(controlPort, "PUT", "/v1/config/" + field, R"({"value": )" + json + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The simulator's count of one kind of word in measurement `n` (from 1).
  std::int64_t reported(int n, const std::string& key) {
    std::ifstream in(dir / "report.jsonl");
    std::string line;
    // Each round overwrites `line`, so the loop ends on line n, the one for measurement n.
    for (int i = 0; i < n && std::getline(in, line); ++i) {
    }
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("\"" + key + "\":(\\d+)"))) return -1;
    return std::stoll(m[1]);
  }

  static std::int64_t summaryValue(const std::string& out, const std::string& key) {
    std::smatch m;
    // The leading space keeps the key from matching the tail of a longer word. The first match
    // wins, so a caller with several series in `out` must cut it first.
    if (!std::regex_search(out, m, std::regex(" " + key + "=(\\d+)"))) return -1;
    return std::stoll(m[1]);
  }

  std::optional<testkit::ScratchDirectory> scratch;
  std::filesystem::path dir;
  int controlPort = 0;
  int dataPort = 0;
  std::unique_ptr<Process> service;
};

}  // namespace e2e
