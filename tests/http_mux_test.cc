#include <gtest/gtest.h>

#include "platform/http/mux.h"
#include "platform/http/recorder.h"

namespace corvane::http {
namespace {

// The routing table a local front end would use, in registration order.
Mux ProxyLikeMux(std::string* served) {
  Mux mux;
  for (const char* p :
       {"POST /v1/chat/completions", "POST /v1/messages", "POST /v1/messages/count_tokens",
        "GET /v1/models", "GET /v1/models/{id...}", "GET /healthz", "HEAD /api/hello", "/"}) {
    std::string pattern = p;
    EXPECT_FALSE(mux.Handle(pattern, [served, pattern](ResponseWriter& w, Request& req) {
      *served = pattern + (req.PathValue("id").empty() ? "" : " id=" + req.PathValue("id"));
      w.WriteHeader(200);
    }));
  }
  return mux;
}

TEST(MuxTest, PatternTable) {
  struct Case {
    std::string method, target, want;  // want: pattern and wildcard value, as served
  };
  std::vector<Case> cases = {
      {"POST", "/v1/chat/completions", "POST /v1/chat/completions"},
      {"GET", "/v1/chat/completions", "/"},  // wrong method falls to the catch-all
      {"post", "/v1/messages", "/"},         // methods are case-sensitive
      {"POST", "/v1/messages/count_tokens", "POST /v1/messages/count_tokens"},
      {"GET", "/v1/models", "GET /v1/models"},
      {"HEAD", "/v1/models", "GET /v1/models"},  // GET serves HEAD
      {"GET", "/v1/models/vendor/model-x", "GET /v1/models/{id...} id=vendor/model-x"},
      {"GET", "/v1/models/a%2Fb", "GET /v1/models/{id...} id=a/b"},  // escaped slash
      {"GET", "/v1/models/", "GET /v1/models/{id...}"},              // empty rest
      {"POST", "/v1/models/abc", "/"},
      {"HEAD", "/healthz", "GET /healthz"},
      {"GET", "/api/hello", "/"},  // a HEAD pattern does not serve GET
      {"HEAD", "/api/hello", "HEAD /api/hello"},
      {"GET", "/v1/models?x=1", "GET /v1/models"},
      {"GET", "/v1//models", "/"},
      {"PROPFIND", "/anything/else", "/"},
  };
  std::string served;
  Mux mux = ProxyLikeMux(&served);
  for (const Case& tc : cases) {
    Request req(tc.method, tc.target);
    std::string want_pattern = tc.want.substr(0, tc.want.find(" id="));
    EXPECT_EQ(mux.Match(req), want_pattern) << tc.method << " " << tc.target;
    EXPECT_TRUE(req.Pattern.empty()) << "Match must not record anything";
    served.clear();
    ResponseRecorder w;
    mux.ServeHTTP(w, req);
    EXPECT_EQ(served, tc.want) << tc.method << " " << tc.target;
    EXPECT_EQ(req.Pattern, want_pattern) << tc.method << " " << tc.target;
  }
}

TEST(MuxTest, WithoutACatchAllUnknownPathsGet404AndWrongMethods405) {
  Mux mux;
  ASSERT_FALSE(mux.Handle("GET /a", [](ResponseWriter& w, Request&) { w.Write("a"); }));
  ASSERT_FALSE(mux.Handle("DELETE /a", [](ResponseWriter& w, Request&) { w.Write("d"); }));
  ASSERT_FALSE(mux.Handle("/files/", [](ResponseWriter& w, Request&) { w.Write("tree"); }));

  ResponseRecorder missing;
  Request r1("GET", "/nothing");
  mux.ServeHTTP(missing, r1);
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(mux.Match(r1), "");

  ResponseRecorder wrong;
  Request r2("POST", "/a");
  mux.ServeHTTP(wrong, r2);
  EXPECT_EQ(wrong.Status(), 405);
  EXPECT_EQ(wrong.SentHeader().Get("Allow"), "DELETE, GET, HEAD");

  ResponseRecorder tree;
  Request r3("PUT", "/files/x/y");
  mux.ServeHTTP(tree, r3);
  EXPECT_EQ(tree.Body(), "tree");
  EXPECT_EQ(r3.Pattern, "/files/");
}

TEST(MuxTest, BadAndDuplicatePatternsAreRefused) {
  Mux mux;
  auto h = [](ResponseWriter&, Request&) {};
  EXPECT_FALSE(mux.Handle("GET /x/{id}", h));
  for (const char* bad : {"", "GET", "GET x", "/a/{id...}/b", "/a/{}", "/a/{x", "GET /x/{id}"}) {
    EXPECT_TRUE(mux.Handle(bad, h)) << bad;
  }
}

}  // namespace
}  // namespace corvane::http
