#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/netx/http_client.h"
#include "http_test_util.h"
#include "platform/context.h"
#include "temp_dir.h"
#include "testing/run_binary.h"

// Shared set-up for end-to-end tests: the corvane binary run against a private settings
// directory, and the stand-in gateway started for one test with a fresh directory.
namespace corvane::testing {

// Runs the corvane binary built next to the tests. Its environment holds only PATH,
// CORVANE_CONFIG_DIR and the given entries, so the test's own settings never leak in.
inline RunResult RunCorvane(const std::string& config_dir, std::vector<std::string> args,
                            std::map<std::string, std::string> env = {},
                            std::string stdin_data = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  RunOptions options;
  options.Args = std::move(args);
  options.Env = std::move(env);
  options.Env["PATH"] = "/usr/bin:/bin";
  options.Env["CORVANE_CONFIG_DIR"] = config_dir;
  options.StdinData = std::move(stdin_data);
  options.Timeout = timeout;
  return RunBinary(CORVANE_BINARY_DIR "/corvane", options);
}

// A fresh private directory and corvane-devgateway started for it, stopped with the test.
// With a log name, the gateway records every request it receives in that file of the
// directory.
class GatewayTest : public ::testing::Test {
 protected:
  explicit GatewayTest(std::vector<std::string> gateway_args = {}, const std::string& log_name = "")
      : gw_(WithLog(std::move(gateway_args), log_name)) {}

  // Derived fixtures that add to this check HasFatalFailure() before going on.
  void SetUp() override {
    ASSERT_GT(gw_.Port(), 0) << "corvane-devgateway did not start";
    hc_ = netx::HTTP("", [](std::string_view) { return std::string(); }).value();
  }

  std::string ConfigDir() const { return dir_ / "cfg"; }

  // A request to the gateway's own control routes; it must succeed.
  void Dev(const std::string& method, const std::string& path, const std::string& body = "") {
    netx::OutgoingRequest req;
    req.Method = method;
    req.URL = "http://127.0.0.1:" + std::to_string(gw_.Port()) + path;
    req.Body = body;
    auto resp = hc_->Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value());
    ASSERT_EQ(resp->StatusCode / 100, 2);
  }
  // Queues fault switches for the gateway's next requests.
  void Faults(const std::string& switches) { Dev("POST", "/_dev/faults", switches); }

  ::TempDir dir_;  // the self-cleaning one from temp_dir.h
  DevGateway gw_;
  std::shared_ptr<const netx::HttpClient> hc_;

 private:
  std::vector<std::string> WithLog(std::vector<std::string> args, const std::string& log_name) {
    if (!log_name.empty()) {
      args.push_back("--log");
      args.push_back(dir_ / log_name);
    }
    return args;
  }
};

}  // namespace corvane::testing
