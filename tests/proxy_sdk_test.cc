// Real SDK clients against the local proxy: the npm packages openai and @anthropic-ai/sdk, run
// by Node scripts under tests/sdk, talk to the corvane binary's proxy in front of the stand-in
// gateway, configured exactly as the printed set-up block tells a user to.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http_test_util.h"
#include "proxy_process.h"
#include "temp_dir.h"
#include "testing/peer_missing.h"
#include "testing/run_binary.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

const std::string kSdkDir = std::string(CORVANE_SOURCE_DIR) + "/tests/sdk";

std::string FindNode() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/node";
    if (::access(p.c_str(), X_OK) == 0) {
      return p;
    }
  }
  return "";
}

class ProxySdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = FindNode();
    if (node_.empty() || !std::filesystem::exists(kSdkDir + "/node_modules/openai") ||
        !std::filesystem::exists(kSdkDir + "/node_modules/@anthropic-ai/sdk")) {
      CORVANE_PEER_MISSING() << "node or the SDK packages are missing: run scripts/install-deps.sh";
    }
    ASSERT_GT(gw_.Port(), 0) << "corvane-devgateway did not start";
    proxy_ = std::make_unique<testing::ProxyProcess>(
        std::vector<std::string>{"--base-url", gw_.BaseURL(), "proxy", "--listen", "127.0.0.1:0"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                           {"CORVANE_CONFIG_DIR", dir_ / "cfg"},
                                           {"CORVANE_API_KEY", "crv_test"}});
    ASSERT_TRUE(proxy_->WaitFor("Stop with Ctrl-C")) << proxy_->Err();
    url_ = "http://127.0.0.1:" + std::to_string(proxy_->Port());
    std::ifstream in(dir_ / "cfg/proxy_token");
    std::getline(in, token_);
  }
  void TearDown() override {
    if (proxy_) {
      proxy_->Signal(SIGINT);
      EXPECT_EQ(proxy_->Wait(), 0);
    }
  }

  // Runs one script with the given environment; its last output line is a JSON object.
  boost::json::object Script(const std::string& name, std::map<std::string, std::string> env) {
    testing::RunOptions options;
    options.Args = {kSdkDir + "/" + name};
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = dir_.Path();
    options.Env = std::move(env);
    options.Timeout = 60s;
    auto r = testing::RunBinary(node_, options);
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::string line = r.Out;
    while (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    line = line.substr(line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "no JSON from " << name << ": " << r.Out << r.Err;
      return {};
    }
    return v.as_object();
  }

  TempDir dir_;
  testing::DevGateway gw_;
  std::unique_ptr<testing::ProxyProcess> proxy_;
  std::string node_;
  std::string url_;
  std::string token_;
};

TEST_F(ProxySdkTest, OpenAIClient) {
  auto out =
      Script("openai_check.mjs", {{"OPENAI_BASE_URL", url_ + "/v1"}, {"OPENAI_API_KEY", token_}});
  EXPECT_EQ(out["whole"], "echo: whole answer");
  EXPECT_EQ(out["streamed"], "echo: streamed answer");
  EXPECT_GE(out["chunks"].to_number<int>(), 2);
  EXPECT_EQ(out["responses"], "echo: responses answer");
  EXPECT_EQ(out["models"].as_array().at(0), "devgateway/echo");
  auto refused = out["refused"].as_object();
  EXPECT_EQ(refused["status"], 401);
  EXPECT_EQ(refused["code"], "invalid_api_key");
  EXPECT_EQ(refused["type"], "authentication_error");
  EXPECT_TRUE(proxy_->WaitFor("route=\"GET /v1/models\" status=200"));
  EXPECT_TRUE(proxy_->WaitFor("error_code=local_token_invalid"));
}

TEST_F(ProxySdkTest, AnthropicClient) {
  auto out = Script("anthropic_check.mjs",
                    {{"ANTHROPIC_BASE_URL", url_}, {"ANTHROPIC_AUTH_TOKEN", token_}});
  EXPECT_EQ(out["whole"], "echo: whole answer");
  EXPECT_EQ(out["streamed"], "echo: streamed answer");
  EXPECT_GE(out["deltas"].to_number<int>(), 2);
  EXPECT_EQ(out["stop_reason"], "end_turn");
  EXPECT_GT(out["input_tokens"].to_number<int>(), 0);
  auto refused = out["refused"].as_object();
  EXPECT_EQ(refused["status"], 401);
  EXPECT_EQ(refused["type"], "authentication_error");
  EXPECT_EQ(refused["message"], "corvane proxy: use the local token printed by corvane proxy");
  EXPECT_TRUE(proxy_->WaitFor("route=\"POST /v1/messages/count_tokens\" status=200"));
}

// Refusals given before a large body is read reach Node's fetch (the SDKs' transport) every
// time, from the proxy and from the stand-in gateway (the same server): not a broken pipe
// that an SDK would report as a connection error and send the body again for.
TEST_F(ProxySdkTest, FetchGetsEveryEarlyRefusalOfALargeBody) {
  boost::json::array targets;
  const auto add = [&](const std::string& name, const std::string& url, boost::json::object headers,
                       int bytes, int status) {
    targets.push_back(boost::json::object{{"name", name},
                                          {"url", url},
                                          {"headers", std::move(headers)},
                                          {"bytes", bytes},
                                          {"status", status}});
  };
  const std::string gw = gw_.BaseURL();
  add("proxy, wrong token", url_ + "/v1/chat/completions",
      {{"authorization", "Bearer not-the-token"}}, 4 << 20, 401);
  add("proxy, no token", url_ + "/v1/messages", {}, 4 << 20, 401);
  add("proxy, over the limit", url_ + "/v1/chat/completions",
      {{"authorization", "Bearer " + token_}}, 8 << 20, 413);
  add("proxy, over the Responses limit", url_ + "/v1/responses", {{"x-api-key", token_}}, 9 << 20,
      413);
  add("gateway, wrong key", gw + "/chat/completions", {{"authorization", "Bearer wrong"}}, 4 << 20,
      401);
  add("gateway, sealed, wrong key", gw + "/sealed/chat/completions",
      {{"authorization", "Bearer wrong"}}, 4 << 20, 401);
  add("gateway, over the limit", gw + "/chat/completions", {{"authorization", "Bearer crv_test"}},
      9 << 20, 413);
  auto out = Script("early_answer_check.mjs",
                    {{"TARGETS", boost::json::serialize(targets)}, {"TRIES", "20"}});
  for (const auto& t : targets) {
    const std::string name(t.as_object().at("name").as_string());
    ASSERT_TRUE(out.contains(name)) << name;
    const auto& seen = out[name].as_object();
    EXPECT_EQ(seen.at("wanted"), 20) << name << ": " << boost::json::serialize(seen.at("other"));
  }
}

}  // namespace
}  // namespace corvane::cli
