// The stand-in gateway run as its own process, driven over real connections.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>

#include "http_test_util.h"
#include "security/envelope/envelope.h"

namespace corvane {
namespace {

namespace json = boost::json;
using testing::DevGateway;
using testing::Exchange;
using testing::WireResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kAuth = {{"Authorization", "Bearer crv_test_key"}};

json::value ParseJSON(const std::string& s) {
  json::error_code ec;
  json::value v = json::parse(s, ec);
  EXPECT_FALSE(ec) << s;
  return v;
}

std::string ErrorCode(const WireResponse& r) {
  json::value v = ParseJSON(r.Body);
  const json::value* code = v.is_object() ? v.at("error").as_object().if_contains("code") : nullptr;
  return code && code->is_string() ? std::string(code->get_string()) : "";
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The data of each "data:" line of an event stream, in order.
std::vector<std::string> DataLines(const std::string& stream) {
  std::vector<std::string> out;
  std::istringstream in(stream);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("data: ", 0) == 0) {
      out.push_back(line.substr(6));
    }
  }
  return out;
}

// The text of a chat event stream: the deltas joined.
std::string ChatStreamText(const std::string& stream) {
  std::string text;
  for (const std::string& d : DataLines(stream)) {
    if (d == "[DONE]") {
      continue;
    }
    json::value v = ParseJSON(d);
    for (const json::value& ch : v.at("choices").as_array()) {
      if (const json::value* c = ch.at("delta").as_object().if_contains("content")) {
        text += std::string(c->as_string());
      }
    }
  }
  return text;
}

class DevGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = ::testing::TempDir() + "devgateway_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(log_path_.c_str());
    gw_ = std::make_unique<DevGateway>(std::vector<std::string>{"--log", log_path_});
    ASSERT_GT(gw_->Port(), 0) << "corvane-devgateway did not print its URL";
    ASSERT_EQ(gw_->BaseURL(), "http://127.0.0.1:" + std::to_string(gw_->Port()) + "/v1");
  }
  void TearDown() override {
    gw_.reset();
    std::remove(log_path_.c_str());
  }

  WireResponse Get(const std::string& path, const Headers& h = {}) {
    return Exchange(gw_->Port(), "GET", path, h);
  }
  WireResponse Post(const std::string& path, const std::string& body, const Headers& h = {}) {
    return Exchange(gw_->Port(), "POST", path, h, body);
  }

  std::string log_path_;
  std::unique_ptr<DevGateway> gw_;
};

TEST_F(DevGatewayTest, CatalogueCoversEveryEntryShapeAndNeedsNoKey) {
  WireResponse r = Get("/v1/models");
  ASSERT_EQ(r.Resp.StatusCode, 200);
  // The catalogue goes out byte for byte: decimal texts are not rewritten.
  EXPECT_NE(r.Body.find(R"("context_length":8191.9)"), std::string::npos);
  EXPECT_NE(r.Body.find(R"("prompt":"0.000003")"), std::string::npos);
  json::array data = ParseJSON(r.Body).at("data").as_array();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_TRUE(data[0].at("sealed_ok").as_bool());
  EXPECT_FALSE(data[1].at("sealed_ok").as_bool());
  EXPECT_FALSE(data[2].as_object().contains("sealed_ok"));
  EXPECT_TRUE(data[1].at("context_length").is_string());
  EXPECT_TRUE(data[1].at("pricing").as_object().contains("prompt_per_1m"));
  EXPECT_TRUE(data[2].at("supports_tools").is_null());

  WireResponse one = Get("/v1/models/vendor/plain-model");
  EXPECT_EQ(one.Resp.StatusCode, 200);
  EXPECT_EQ(ParseJSON(one.Body).at("id").as_string(), "vendor/plain-model");
  WireResponse missing = Get("/v1/models/nope");
  EXPECT_EQ(missing.Resp.StatusCode, 404);
  EXPECT_EQ(ErrorCode(missing), "model_not_found");
}

TEST_F(DevGatewayTest, ModelsFromAFileAreServedAsWritten) {
  std::string path = ::testing::TempDir() + "models_" + std::to_string(::getpid()) + ".json";
  std::string catalogue = R"({"data":[{"id":"x/y","pricing":{"prompt":"1e-6"}}]})";
  std::ofstream(path) << catalogue;
  DevGateway other({"--models", path});
  WireResponse r = Exchange(other.Port(), "GET", "/v1/models", {});
  EXPECT_EQ(r.Body, catalogue);
  std::remove(path.c_str());
}

TEST_F(DevGatewayTest, AccountRoutesNeedAServiceKey) {
  struct Case {
    corvane::Headers Headers;
    int Status;
  };
  std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Bearer sk-other"}}, 401},
      {{{"Authorization", "Bearer crv_"}}, 401},
      {{{"Authorization", "bearer crv_abc"}}, 200},
      {{{"X-Api-Key", "crv_abc"}}, 200},
  };
  for (const Case& tc : cases) {
    for (const char* path : {"/v1/credits", "/v1/usage"}) {
      WireResponse r = Get(path, tc.Headers);
      EXPECT_EQ(r.Resp.StatusCode, tc.Status) << path;
      if (tc.Status == 401) {
        EXPECT_EQ(ErrorCode(r), "invalid_api_key");
        EXPECT_EQ(ParseJSON(r.Body).at("error").at("type").as_string(), "authentication_error");
      }
    }
  }
  WireResponse credits = Get("/v1/credits", kAuth);
  EXPECT_EQ(credits.Body, R"({"data":{"available":12.5,"held":0.75,"total_spent":3.000123}})");
}

TEST_F(DevGatewayTest, UsagePagesHonourTheQuery) {
  struct Case {
    std::string Query;
    int Status;
    std::size_t Rows;
    bool HasMore;
    std::string NextOffset;  // JSON text
    std::string from, to;
  };
  std::vector<Case> cases = {
      {"", 200, 7, false, "null", "2026-11-16", "2026-12-15"},
      {"?limit=2&offset=0", 200, 2, true, "2", "2026-11-16", "2026-12-15"},
      {"?limit=2&offset=6", 200, 1, false, "null", "2026-11-16", "2026-12-15"},
      {"?from=2026-12-03&to=2026-12-10&limit=50&offset=0", 200, 3, false, "null", "2026-12-03",
       "2026-12-10"},
      {"?offset=99", 200, 0, false, "null", "2026-11-16", "2026-12-15"},
      {"?from=2024-02-30", 400, 0, false, "", "", ""},
      {"?limit=0", 400, 0, false, "", "", ""},
      {"?from=2026-12-10&to=2026-12-01", 400, 0, false, "", "", ""},
  };
  for (const Case& tc : cases) {
    WireResponse r = Get("/v1/usage" + tc.Query, kAuth);
    ASSERT_EQ(r.Resp.StatusCode, tc.Status) << tc.Query << " " << r.Body;
    if (tc.Status != 200) {
      continue;
    }
    json::value v = ParseJSON(r.Body);
    EXPECT_EQ(v.at("data").as_array().size(), tc.Rows) << tc.Query;
    EXPECT_EQ(v.at("has_more").as_bool(), tc.HasMore) << tc.Query;
    EXPECT_EQ(json::serialize(v.at("next_offset")), tc.NextOffset) << tc.Query;
    EXPECT_EQ(v.at("from").as_string(), tc.from) << tc.Query;
    EXPECT_EQ(v.at("to").as_string(), tc.to) << tc.Query;
  }
  // Amounts keep their exact decimal text.
  EXPECT_NE(Get("/v1/usage", kAuth).Body.find(R"("cost":0.000150)"), std::string::npos);
}

TEST_F(DevGatewayTest, ChatCompletionAsJSONAndAsStream) {
  const std::string ask = R"({"model":"devgateway/echo","messages":[)"
                          R"({"role":"system","content":"be brief"},)"
                          R"({"role":"user","content":"first"},{"role":"assistant","content":"x"},)"
                          R"({"role":"user","content":"say hello world"}])";
  WireResponse whole = Post("/v1/chat/completions", ask + "}", kAuth);
  ASSERT_EQ(whole.Resp.StatusCode, 200);
  json::value v = ParseJSON(whole.Body);
  EXPECT_EQ(v.at("choices").at(0).at("message").at("content").as_string(), "echo: say hello world");

  WireResponse stream = Post("/v1/chat/completions", ask + R"(,"stream":true})", kAuth);
  ASSERT_EQ(stream.Resp.StatusCode, 200);
  EXPECT_EQ(stream.Resp.Header.Get("Content-Type"), "text/event-stream");
  EXPECT_TRUE(stream.Complete);
  std::vector<std::string> data = DataLines(stream.Body);
  ASSERT_GE(data.size(), 4u);  // several deltas, a finish chunk, [DONE]
  EXPECT_EQ(data.back(), "[DONE]");
  EXPECT_EQ(ChatStreamText(stream.Body), "echo: say hello world");

  WireResponse bad = Post("/v1/chat/completions", "not json", kAuth);
  EXPECT_EQ(bad.Resp.StatusCode, 400);
  WireResponse noauth = Post("/v1/chat/completions", ask + "}");
  EXPECT_EQ(noauth.Resp.StatusCode, 401);
}

TEST_F(DevGatewayTest, PlainFaultSwitches) {
  const std::string stream_ask =
      R"({"model":"m","messages":[{"role":"user","content":"a b c"}],"stream":true})";
  auto with_fault = [&](const std::string& fault) {
    Headers h = kAuth;
    h.emplace_back("X-Devgateway-Fault", fault);
    return Post("/v1/chat/completions", stream_ask, h);
  };
  WireResponse cut = with_fault("cut");
  EXPECT_EQ(cut.Resp.StatusCode, 200);
  EXPECT_NE(DataLines(cut.Body).back(), "[DONE]");
  EXPECT_EQ(ChatStreamText(cut.Body), "echo: a b c");

  WireResponse err_event = with_fault("stream-error");
  std::vector<std::string> data = DataLines(err_event.Body);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(ParseJSON(data[1]).at("error").at("code").as_string(), "stream_failed");

  struct Case {
    std::string Fault;
    int Status;
    std::string code, retry_after, location;
  };
  std::vector<Case> cases = {
      {"401", 401, "invalid_api_key", "", ""},
      {"429", 429, "rate_limited", "1", ""},
      {"500", 500, "internal_error", "", ""},
      {"error;status=503;code=busy_now;message=come back later;retry_after=30", 503, "busy_now",
       "30", ""},
      {"redirect;location=https://x.example/v1", 302, "", "", "https://x.example/v1"},
      {"redirect;status=307", 307, "", "", "https://elsewhere.example/v1"},
  };
  for (const Case& tc : cases) {
    WireResponse r = with_fault(tc.Fault);
    EXPECT_EQ(r.Resp.StatusCode, tc.Status) << tc.Fault;
    EXPECT_EQ(r.Resp.Header.Get("Retry-After"), tc.retry_after) << tc.Fault;
    EXPECT_EQ(r.Resp.Header.Get("Location"), tc.location) << tc.Fault;
    if (!tc.code.empty()) {
      EXPECT_EQ(ErrorCode(r), tc.code) << tc.Fault;
    }
  }
  WireResponse unknown = with_fault("no-such-fault");
  EXPECT_EQ(unknown.Resp.StatusCode, 400);
  EXPECT_EQ(ErrorCode(unknown), "bad_fault");

  // Delays end with the answer intact.
  WireResponse slow = with_fault("event-delay;ms=20");
  EXPECT_EQ(DataLines(slow.Body).back(), "[DONE]");
  EXPECT_EQ(with_fault("delay;ms=50").Resp.StatusCode, 200);
}

TEST_F(DevGatewayTest, QueuedFaultsApplyToTheNextRequestsOnly) {
  WireResponse set = Post("/_dev/faults", "429\n500\n");
  ASSERT_EQ(set.Resp.StatusCode, 204);
  EXPECT_EQ(Get("/v1/models").Resp.StatusCode, 429);
  EXPECT_EQ(Get("/v1/models").Resp.StatusCode, 500);
  EXPECT_EQ(Get("/v1/models").Resp.StatusCode, 200);

  Post("/_dev/faults", "429\n");
  EXPECT_EQ(Exchange(gw_->Port(), "DELETE", "/_dev/faults", {}).Resp.StatusCode, 204);
  EXPECT_EQ(Get("/v1/models").Resp.StatusCode, 200);
  EXPECT_EQ(Post("/_dev/faults", "bogus").Resp.StatusCode, 400);
}

TEST_F(DevGatewayTest, QueuedFaultsWithAPathWaitForThatPath) {
  ASSERT_EQ(Post("/_dev/faults", "429;path=/v1/chat/completions\n").Resp.StatusCode, 204);
  EXPECT_EQ(Get("/v1/models").Resp.StatusCode, 200);
  const std::string ask = R"({"model":"m","messages":[{"role":"user","content":"a b c"}]})";
  EXPECT_EQ(Post("/v1/chat/completions", ask, kAuth).Resp.StatusCode, 429);
  EXPECT_EQ(Post("/v1/chat/completions", ask, kAuth).Resp.StatusCode, 200);
}

TEST_F(DevGatewayTest, CutInTheTextKeepsOnlyTheFirstPiece) {
  const std::string ask =
      R"({"model":"m","messages":[{"role":"user","content":"one two three"}],"stream":true})";
  Headers h = kAuth;
  h.emplace_back("X-Devgateway-Fault", "cut;at=text");
  WireResponse cut = Post("/v1/chat/completions", ask, h);
  EXPECT_EQ(ChatStreamText(cut.Body), "echo: ");
  EXPECT_EQ(DataLines(cut.Body).size(), 1u);  // no finish chunk, no [DONE]
  h.back().second = "cut;at=middle";
  EXPECT_EQ(Post("/v1/chat/completions", ask, h).Resp.StatusCode, 400);
}

TEST_F(DevGatewayTest, RequestLogHasOneLinePerRequestAndNoCredential) {
  Get("/v1/usage?limit=1&offset=0",
      {{"Authorization", "Bearer crv_secret_value"}, {"X-Api-Key", "crv_other_secret"}});
  Get("/v1/models", {{"X-Devgateway-Fault", "none"}});
  gw_->Stop();
  std::string log = ReadFileText(log_path_);
  EXPECT_EQ(log.find("crv_"), std::string::npos) << log;
  std::istringstream in(log);
  std::string line;
  std::vector<json::value> lines;
  while (std::getline(in, line)) {
    lines.push_back(ParseJSON(line));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("method").as_string(), "GET");
  EXPECT_EQ(lines[0].at("path").as_string(), "/v1/usage");
  EXPECT_EQ(lines[0].at("query").as_string(), "limit=1&offset=0");
  // The redacted form still tells which key arrived.
  EXPECT_EQ(lines[0].at("headers").at("Authorization").at(0).as_string(),
            "redacted sha256:" + envelope::FingerprintOf("Bearer crv_secret_value").substr(0, 16));
  EXPECT_EQ(lines[1].at("fault").as_string(), "none");
}

TEST_F(DevGatewayTest, StopsCleanlyOnSigtermAndSigint) {
  // On Windows SIGTERM is the session's end, through the program's hidden window.
  EXPECT_EQ(gw_->Stop(SIGTERM), 0);
  if (corvane::testing::kWindows) {
    GTEST_SKIP() << "SIGINT: a Ctrl-Break on Windows, which under Wine does not reach a child "
                    "without a console of its own";
  }
  DevGateway other;
  ASSERT_GT(other.Port(), 0);
  EXPECT_EQ(other.Stop(SIGINT), 0);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A sealed exchange with the stand-in gateway, opened with the client side of the envelope.
struct SealedResult {
  Error OpenErr;   // from Opener::Open
  int Status = 0;  // of the opened answer
  std::string ContentType;
  std::string Body;  // everything the opened answer yielded
  Error ReadErr;     // how reading the opened body ended (none at a clean end)
};

class SealedGatewayTest : public DevGatewayTest {
 protected:
  envelope::Sealer SealingClient() {
    WireResponse key = Get("/v1/sealed/key");
    EXPECT_EQ(key.Resp.StatusCode, 200);
    auto info = envelope::ParseKeyInfo(key.Body);
    EXPECT_TRUE(info) << key.Body;
    auto client = envelope::NewSealer(*info);
    EXPECT_TRUE(client) << client.error().Message();
    return *client;
  }

  // Seals inner for seal_path and posts it to post_path (the same unless a test lies).
  SealedResult Call(const std::string& route, const std::string& inner,
                    const std::string& fault = "", const std::string& post_route = "") {
    envelope::Sealer client = SealingClient();
    std::string path = "/v1/sealed" + route;
    auto sealed = client.Seal("POST", path, inner);
    EXPECT_TRUE(sealed);
    Headers h = kAuth;
    h.emplace_back("Content-Type", "application/x-corvane-sealed");
    h.emplace_back("Accept", "application/x-corvane-sealed, text/event-stream");
    if (!fault.empty()) {
      h.emplace_back("X-Devgateway-Fault", fault);
    }
    WireResponse wire =
        Post(post_route.empty() ? path : "/v1/sealed" + post_route, sealed->Body, h);
    SealedResult out;
    auto opened = sealed->Opener.Open(std::move(wire.Resp));
    if (!opened) {
      out.OpenErr = opened.error();
      return out;
    }
    out.Status = opened->StatusCode;
    out.ContentType = opened->Header.Get("Content-Type");
    char buf[4096];
    for (;;) {
      auto r = opened->Body->Read(buf);
      out.Body.append(buf, r.N);
      if (r.Err) {
        if (!Is(r.Err, io::ErrEOF)) {
          out.ReadErr = r.Err;
        }
        break;
      }
    }
    return out;
  }
};

std::string Ask(bool stream, const std::string& list = "messages") {
  return R"({"model":"devgateway/echo",")" + list + R"(":[{"role":"user","content":"hi there"}])" +
         (stream ? R"(,"stream":true})" : "}");
}

// The text deltas of an event stream with "event:" lines, for the given event type and the
// member holding the text.
std::string TypedStreamText(const std::string& stream, const std::string& type,
                            const std::string& member) {
  std::string text;
  for (const std::string& d : DataLines(stream)) {
    json::value v = ParseJSON(d);
    if (v.at("type").as_string() != type) {
      continue;
    }
    const json::value* holder = &v;
    if (member == "text" || member == "partial_json") {
      holder = &v.at("delta");
    }
    text += std::string(holder->at(member).as_string());
  }
  return text;
}

TEST_F(SealedGatewayTest, RoundTripsOnEveryRouteInBothForms) {
  // Whole bodies.
  SealedResult chat = Call("/chat/completions", Ask(false));
  ASSERT_FALSE(chat.OpenErr) << chat.OpenErr.Message();
  EXPECT_EQ(chat.Status, 200);
  EXPECT_EQ(chat.ContentType, "application/json");
  EXPECT_EQ(ParseJSON(chat.Body).at("choices").at(0).at("message").at("content").as_string(),
            "echo: hi there");

  SealedResult resp = Call("/responses", Ask(false, "input"));
  ASSERT_FALSE(resp.OpenErr);
  EXPECT_EQ(ParseJSON(resp.Body).at("output").at(0).at("content").at(0).at("text").as_string(),
            "echo: hi there");

  SealedResult msg = Call("/messages", Ask(false));
  ASSERT_FALSE(msg.OpenErr);
  EXPECT_EQ(ParseJSON(msg.Body).at("content").at(0).at("text").as_string(), "echo: hi there");

  SealedResult count = Call("/messages/count_tokens", Ask(false));
  ASSERT_FALSE(count.OpenErr);
  EXPECT_TRUE(ParseJSON(count.Body).at("input_tokens").is_int64()) << count.Body;

  // Event streams, opened event by event to the end.
  SealedResult chat_s = Call("/chat/completions", Ask(true));
  ASSERT_FALSE(chat_s.OpenErr);
  EXPECT_FALSE(chat_s.ReadErr) << chat_s.ReadErr.Message();
  EXPECT_EQ(chat_s.ContentType, "text/event-stream");
  EXPECT_EQ(ChatStreamText(chat_s.Body), "echo: hi there");
  EXPECT_EQ(DataLines(chat_s.Body).back(), "[DONE]");

  SealedResult resp_s = Call("/responses", Ask(true, "input"));
  ASSERT_FALSE(resp_s.OpenErr);
  EXPECT_FALSE(resp_s.ReadErr);
  EXPECT_NE(resp_s.Body.find("event: response.completed\n"), std::string::npos);
  EXPECT_EQ(TypedStreamText(resp_s.Body, "response.output_text.delta", "delta"), "echo: hi there");

  SealedResult msg_s = Call("/messages", Ask(true));
  ASSERT_FALSE(msg_s.OpenErr);
  EXPECT_FALSE(msg_s.ReadErr);
  EXPECT_NE(msg_s.Body.find("event: message_stop\n"), std::string::npos);
  EXPECT_EQ(TypedStreamText(msg_s.Body, "content_block_delta", "text"), "echo: hi there");
}

// A prompt marker asks for a tool call, in the shape each API streams and answers it; the turn
// that carries the tool's result is answered with text.
TEST_F(SealedGatewayTest, ToolCallsInEachApisShape) {
  const std::string ask = R"({"model":"m","stream":STREAM,"LIST":[{"role":"user","content":)"
                          R"("please call-tool lookup {\"q\": \"x y\"} and then stop"}]})";
  auto request = [&](const std::string& list, bool stream) {
    std::string r = ask;
    r.replace(r.find("STREAM"), 6, stream ? "true" : "false");
    r.replace(r.find("LIST"), 4, list);
    return r;
  };
  const std::string args = R"({"q":"x y"})";

  // Messages: a tool_use block whose input arrives as input_json_delta pieces.
  SealedResult msg = Call("/messages", request("messages", true));
  ASSERT_FALSE(msg.ReadErr) << msg.ReadErr.Message();
  std::vector<std::string> data = DataLines(msg.Body);
  json::value start = ParseJSON(data.at(0));
  EXPECT_EQ(start.at("message").at("usage").at("cache_read_input_tokens").as_int64(), 0);
  EXPECT_EQ(start.at("message").at("usage").at("cache_creation_input_tokens").as_int64(), 0);
  json::value block = ParseJSON(data.at(1)).at("content_block");
  EXPECT_EQ(block.at("type").as_string(), "tool_use");
  EXPECT_EQ(block.at("name").as_string(), "lookup");
  EXPECT_EQ(block.at("id").as_string(), "toolu_devgateway_1");
  EXPECT_EQ(TypedStreamText(msg.Body, "content_block_delta", "partial_json"), args);
  EXPECT_NE(msg.Body.find(R"("stop_reason":"tool_use")"), std::string::npos);
  EXPECT_NE(msg.Body.find("event: content_block_stop\n"), std::string::npos);
  json::value msg_whole = ParseJSON(Call("/messages", request("messages", false)).Body);
  EXPECT_EQ(msg_whole.at("content").at(0).at("input").at("q").as_string(), "x y");
  EXPECT_EQ(msg_whole.at("stop_reason").as_string(), "tool_use");

  // Responses: a function_call item with its arguments streamed, then done.
  SealedResult resp = Call("/responses", request("input", true));
  ASSERT_FALSE(resp.ReadErr);
  for (const char* type : {"response.output_item.added", "response.function_call_arguments.done",
                           "response.output_item.done", "response.completed"}) {
    EXPECT_NE(resp.Body.find(std::string("event: ") + type + "\n"), std::string::npos) << type;
  }
  EXPECT_EQ(TypedStreamText(resp.Body, "response.function_call_arguments.delta", "delta"), args);
  json::value resp_whole = ParseJSON(Call("/responses", request("input", false)).Body);
  json::value item = resp_whole.at("output").at(0);
  EXPECT_EQ(item.at("type").as_string(), "function_call");
  EXPECT_EQ(item.at("call_id").as_string(), "call_devgateway_1");
  EXPECT_EQ(item.at("name").as_string(), "lookup");
  EXPECT_EQ(item.at("arguments").as_string(), args);

  // Chat Completions: tool_calls deltas, finished with "tool_calls".
  SealedResult chat = Call("/chat/completions", request("messages", true));
  ASSERT_FALSE(chat.ReadErr);
  std::string joined;
  std::string name;
  for (const std::string& d : DataLines(chat.Body)) {
    if (d == "[DONE]") {
      continue;
    }
    const json::value chunk = ParseJSON(d);
    const json::object& delta = chunk.at("choices").at(0).at("delta").as_object();
    if (const json::value* calls = delta.if_contains("tool_calls")) {
      const json::object& fn = calls->at(0).at("function").as_object();
      joined += std::string(fn.at("arguments").as_string());
      if (const json::value* n = fn.if_contains("name")) {
        name = std::string(n->as_string());
      }
    }
  }
  EXPECT_EQ(name, "lookup");
  EXPECT_EQ(joined, args);
  EXPECT_NE(chat.Body.find(R"("finish_reason":"tool_calls")"), std::string::npos);

  // The following turn carries the result and gets text back, in each API's own words.
  struct Turn {
    std::string route, body, text_path;
  };
  const Turn turns[] = {
      {"/messages",
       R"({"model":"m","messages":[{"role":"user","content":"call-tool lookup"},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"lookup","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"found it"}]}]})",
       "content"},
      {"/responses",
       R"({"model":"m","input":[{"role":"user","content":"call-tool lookup"},)"
       R"({"type":"function_call","call_id":"c1","name":"lookup","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"c1","output":"found it"}]})",
       "output"},
      {"/chat/completions",
       R"({"model":"m","messages":[{"role":"user","content":"call-tool lookup"},)"
       R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"found it"}]})",
       "choices"},
  };
  for (const Turn& t : turns) {
    SealedResult r = Call(t.route, t.body);
    EXPECT_NE(r.Body.find(R"("tool said: found it")"), std::string::npos) << t.route << r.Body;
    EXPECT_EQ(r.Body.find("tool_call"), std::string::npos) << t.route << r.Body;
    EXPECT_EQ(r.Body.find("tool_use"), std::string::npos) << t.route << r.Body;
  }
}

TEST_F(SealedGatewayTest, TheLogShowsTheOpenedBody) {
  Call("/messages", Ask(false));
  gw_->Stop();
  std::string log = ReadFileText(log_path_);
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  json::value line = ParseJSON(last);
  EXPECT_EQ(line.at("path").as_string(), "/v1/sealed/messages");
  EXPECT_EQ(line.at("sealed_body").as_string(), Ask(false));
}

TEST_F(SealedGatewayTest, StreamFaultsFailAsTheEnvelopeReportsThem) {
  struct Case {
    std::string Fault;
    Error Want;  // none: the stream opens to its end
  };
  std::vector<Case> cases = {
      {"cut", envelope::ErrStreamCut},     {"reorder", envelope::ErrEventOrder},
      {"repeat", envelope::ErrEventOrder}, {"after-end", envelope::ErrAfterEnd},
      {"flip", envelope::ErrNotOpened},    {"event-delay;ms=10", Error()},
  };
  for (const Case& tc : cases) {
    SealedResult r = Call("/chat/completions", Ask(true), tc.Fault);
    ASSERT_FALSE(r.OpenErr) << tc.Fault;
    if (tc.Want) {
      EXPECT_TRUE(Is(r.ReadErr, tc.Want)) << tc.Fault << ": " << r.ReadErr.Message();
    } else {
      EXPECT_FALSE(r.ReadErr) << tc.Fault;
      EXPECT_EQ(DataLines(r.Body).back(), "[DONE]");
    }
  }
  // A cut stream delivers what came before the cut.
  SealedResult cut = Call("/messages", Ask(true), "cut");
  EXPECT_TRUE(Is(cut.ReadErr, envelope::ErrStreamCut));
  EXPECT_NE(cut.Body.find("event: message_start"), std::string::npos);
  // Cut in the text: the first piece arrives, nothing after it (before, the cut came only
  // after message_delta, which a client may already take for a finished answer).
  SealedResult mid = Call("/messages", Ask(true), "cut;at=text");
  EXPECT_TRUE(Is(mid.ReadErr, envelope::ErrStreamCut));
  EXPECT_EQ(TypedStreamText(mid.Body, "content_block_delta", "text"), "echo: ");
  EXPECT_EQ(mid.Body.find("event: message_delta"), std::string::npos);
  // An error event of the model travels inside the seal.
  SealedResult in_stream = Call("/chat/completions", Ask(true), "stream-error");
  EXPECT_FALSE(in_stream.ReadErr);
  EXPECT_NE(in_stream.Body.find(R"("code":"stream_failed")"), std::string::npos);
}

TEST_F(SealedGatewayTest, AFlippedBodyDoesNotOpen) {
  SealedResult r = Call("/chat/completions", Ask(false), "flip");
  EXPECT_TRUE(Is(r.OpenErr, envelope::ErrNotOpened)) << r.OpenErr.Message();
}

TEST_F(SealedGatewayTest, UnsealedAnswersCarryStatusCodeMessageAndRetryAfter) {
  struct Case {
    std::string Fault;
    int Status;
    std::string code, message, retry_after;
  };
  std::vector<Case> cases = {
      {"unsealed;status=429;code=rate_limited;message=slow down;retry_after=7", 429, "rate_limited",
       "slow down", "7"},
      {"401", 401, "invalid_api_key", "invalid API key", ""},
      {"500", 500, "internal_error", "internal error", ""},
      {"unknown-kid", 400, "sealed_unknown_kid", "", ""},
      {"redirect", 302, "", "", ""},
  };
  for (const Case& tc : cases) {
    for (bool stream : {false, true}) {
      SealedResult r = Call("/chat/completions", Ask(stream), tc.Fault);
      ASSERT_TRUE(r.OpenErr) << tc.Fault;
      const auto* u = As<envelope::UnsealedError>(r.OpenErr);
      ASSERT_NE(u, nullptr) << tc.Fault << ": " << r.OpenErr.Message();
      EXPECT_EQ(u->StatusCode, tc.Status) << tc.Fault;
      EXPECT_EQ(u->Code, tc.code) << tc.Fault;
      if (!tc.message.empty()) {
        EXPECT_EQ(u->Message, tc.message) << tc.Fault;
      }
      EXPECT_EQ(u->RetryAfter, tc.retry_after) << tc.Fault;
    }
  }
}

TEST_F(SealedGatewayTest, RotatingTheKeyRefusesRequestsSealedToTheOldOne) {
  std::string old_kid = SealingClient().Info().KID;
  // The request is sealed to the old key; the gateway rotates before opening it.
  SealedResult r = Call("/messages", Ask(false), "rotate");
  const auto* u = As<envelope::UnsealedError>(r.OpenErr);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Code, "sealed_unknown_kid");
  std::string new_kid = SealingClient().Info().KID;
  EXPECT_NE(new_kid, old_kid);
  // Sealed to the new key, requests open again.
  EXPECT_FALSE(Call("/messages", Ask(false)).OpenErr);
}

TEST_F(SealedGatewayTest, ARequestSealedForAnotherRouteIsRefused) {
  SealedResult r = Call("/messages", Ask(false), "", "/chat/completions");
  const auto* u = As<envelope::UnsealedError>(r.OpenErr);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->StatusCode, 400);
  EXPECT_EQ(u->Code, "sealed_not_opened");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(DevGatewayKeyTest, AKeyFileGivesTheSameKeyOnEveryStart) {
  std::string path = ::testing::TempDir() + "devgateway_seed_" + std::to_string(::getpid());
  std::ofstream(path) << std::string(32, 's');
  auto kid = [&] {
    DevGateway gw({"--key", path});
    WireResponse r = Exchange(gw.Port(), "GET", "/v1/sealed/key", {});
    auto info = envelope::ParseKeyInfo(r.Body);
    EXPECT_TRUE(info) << r.Body;
    EXPECT_TRUE(envelope::NewSealer(*info)) << r.Body;
    return info ? info->KID : "";
  };
  std::string first = kid();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(kid(), first);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(DevGatewayListenTest, ABusyPortEndsWithStatusThree) {
  auto taken = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  DevGateway gw({"--listen", taken->Addr()});
  EXPECT_EQ(gw.Port(), 0);  // no URL printed
  EXPECT_EQ(gw.Stop(), 3);
}

}  // namespace
}  // namespace corvane
