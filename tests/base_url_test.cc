#include "client/base_url.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::client {
namespace {

struct NormalizeCase {
  std::string Input;
  std::string Want;     // normal form; empty when refused
  std::string Reason;   // refusal reason; empty when accepted
  std::string Suggest;  // suggestion of the refusal
};

TEST(NormalizeTest, Table) {
  const std::string v2 = "only API version /v1 exists, not /v2; the API URL must end in /v1";
  const NormalizeCase cases[] = {
      // Accepted: case, port, white space and slashes are brought to one form.
      {"  HTTPS://API.Example.COM:8443/ \n", "https://api.example.com:8443/v1", "", ""},
      {"https://api.example.com", "https://api.example.com/v1", "", ""},
      {"https://api.example.com///", "https://api.example.com/v1", "", ""},
      {"https://api.example.com/v1/", "https://api.example.com/v1", "", ""},
      {"https://api.example.com/v1//", "https://api.example.com/v1", "", ""},
      {"http://[::1]:8080/v1", "http://[::1]:8080/v1", "", ""},
      {"http://abcdefghij234567.onion/gw/v1", "http://abcdefghij234567.onion/gw/v1", "", ""},
      {"https://api.example.com:99999/v1", "https://api.example.com:99999/v1", "", ""},
      // Not an absolute http(s) URL with a host.
      {"", "", "want an absolute http(s) URL ending in /v1", ""},
      {"ftp://api.example.com/v1", "", "want an absolute http(s) URL ending in /v1", ""},
      {"api.example.com/v1", "", "want an absolute http(s) URL ending in /v1", ""},
      {"/v1", "", "want an absolute http(s) URL ending in /v1", ""},
      {"https:///v1", "", "want an absolute http(s) URL ending in /v1", ""},
      {"https://api.example.com/a b/v1", "", "want an absolute http(s) URL ending in /v1", ""},
      {"https://api.example.com:port/v1", "", "want an absolute http(s) URL ending in /v1", ""},
      {"https://api.example.com:1:2/v1", "", "want an absolute http(s) URL ending in /v1", ""},
      {"http://[::1]x/v1", "", "want an absolute http(s) URL ending in /v1", ""},
      {"https://api.exa\xff.com/v1", "", "want an absolute http(s) URL ending in /v1", ""},
      // Nothing beyond the path, even when the path is right.
      {"https://user:pw@api.example.com/v1", "", "no user info, query or fragment allowed", ""},
      {"https://@api.example.com/v1", "", "no user info, query or fragment allowed", ""},
      {"https://api.example.com/v1?x=1", "", "no user info, query or fragment allowed", ""},
      {"https://api.example.com/v1?", "", "no user info, query or fragment allowed", ""},
      {"https://api.example.com/v1#top", "", "no user info, query or fragment allowed", ""},
      {"https://api.example.com/v1#", "", "no user info, query or fragment allowed", ""},
      // Host name problems.
      {"https://api.example.com./v1", "", "write the host name without a trailing dot", ""},
      {"https://:8080/v1", "", "write the host name without a trailing dot", ""},
      // Wrong ending, with a suggestion.
      {"https://api.example.com/V1", "", "the API URL must end in /v1",
       "https://api.example.com/v1"},
      {"https://API.example.com/x/V1/", "", "the API URL must end in /v1",
       "https://api.example.com/x/v1"},
      {"https://api.example.com/api/v2", "", v2, "https://api.example.com/api/v1"},
      {"https://api.example.com/v3/v2", "", v2, "https://api.example.com/v1"},
      {"https://api.example.com/v1/v2", "", v2, "https://api.example.com/v1"},
      {"https://api.example.com/V10", "",
       "only API version /v1 exists, not /v10; the API URL must end in /v1",
       "https://api.example.com/v1"},
      {"https://api.example.com/x/v01", "",
       "only API version /v1 exists, not /v01; the API URL must end in /v1",
       "https://api.example.com/x/v1"},
      {"https://api.example.com/v", "", "the API URL must end in /v1",
       "https://api.example.com/v/v1"},
      {"https://api.example.com/openai", "", "the API URL must end in /v1",
       "https://api.example.com/openai/v1"},
      {"https://api.example.com/v1x", "", "the API URL must end in /v1",
       "https://api.example.com/v1x/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input);
    auto got = Normalize(c.Input);
    if (c.Reason.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    const auto* e = As<BaseURLError>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Reason, c.Reason);
    EXPECT_EQ(e->Suggest, c.Suggest);
    EXPECT_EQ(got.error().Message(), "base URL: " + c.Reason);
  }
}

TEST(NormalizeTest, NormalFormIsAFixedPoint) {
  for (const char* in :
       {"HTTP://LocalHost:80", "https://a.example/x/v1/", "http://[::FFFF:7F00:1]"}) {
    auto once = Normalize(in);
    ASSERT_TRUE(once.has_value()) << in;
    auto twice = Normalize(*once);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*twice, *once);
  }
}

TEST(NormalizeBaseURLTest, EmptyTextMeansTheEffectiveDefault) {
  for (const char* empty : {"", "  \t\n"}) {
    auto none = NormalizeBaseURL(empty, "");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, "https://api.corvane.example/v1");
    EXPECT_TRUE(HasPlaceholderHost(*none));

    auto set = NormalizeBaseURL(empty, " https://Gateway.Example.NET/v1/ ");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(*set, "https://gateway.example.net/v1");
    EXPECT_FALSE(HasPlaceholderHost(*set));

    // A default the build check refuses counts as none.
    auto loopback = NormalizeBaseURL(empty, "http://127.0.0.1:8080/v1");
    ASSERT_TRUE(loopback.has_value());
    EXPECT_EQ(*loopback, "https://api.corvane.example/v1");
  }
  auto given = NormalizeBaseURL("https://other.example/v1", "https://gateway.example.net/v1");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(*given, "https://other.example/v1");
}

TEST(PlaceholderTest, HostTest) {
  EXPECT_EQ(PlaceholderHost(), "api.corvane.example");
  EXPECT_TRUE(HasPlaceholderHost("https://api.corvane.example/v1"));
  EXPECT_TRUE(HasPlaceholderHost("http://api.corvane.example:8080/x"));
  EXPECT_FALSE(HasPlaceholderHost("https://API.corvane.example/v1"));
  EXPECT_FALSE(HasPlaceholderHost("https://x.api.corvane.example/v1"));
  EXPECT_FALSE(HasPlaceholderHost("not a url"));
}

TEST(CheckBuildBaseURLTest, Table) {
  struct Case {
    std::string Builtin;
    std::string Want;
    std::string Error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"  ", "", ""},
      {"https://Gateway.Example.NET", "https://gateway.example.net/v1", ""},
      {"http://abcdefghij234567.onion/v1", "http://abcdefghij234567.onion/v1", ""},
      {"http://127.0.0.1:8080/v1", "", "build base URL: want https (or http to an .onion address)"},
      {"http://localhost/v1", "", "build base URL: want https (or http to an .onion address)"},
      {"https://api.corvane.example/v1", "",
       "build base URL: the placeholder is not an API address"},
      {"https://gateway.example.net/v2", "",
       "base URL: only API version /v1 exists, not /v2; the API URL must end in /v1"},
      {"ftp://gateway.example.net/v1", "", "base URL: want an absolute http(s) URL ending in /v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Builtin);
    auto got = CheckBuildBaseURL(c.Builtin);
    if (c.Error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Error);
    }
  }
  // A refusal of the rules keeps its detail for the failure reporter.
  auto refused = CheckBuildBaseURL("https://gateway.example.net/v2");
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(As<BaseURLError>(refused.error()), nullptr);
  EXPECT_EQ(As<BaseURLError>(refused.error())->Suggest, "https://gateway.example.net/v1");
}

TEST(DefaultTest, EffectiveDefaultAndHint) {
  EXPECT_EQ(EffectiveDefaultBaseURL(""), "https://api.corvane.example/v1");
  EXPECT_EQ(EffectiveDefaultBaseURL("http://127.0.0.1/v1"), "https://api.corvane.example/v1");
  EXPECT_EQ(EffectiveDefaultBaseURL("https://GW.example.net/"), "https://gw.example.net/v1");

  EXPECT_EQ(CurrentBaseURLHint(""),
            "set CORVANE_BASE_URL to your API URL, e.g. https://<api host>/v1");
  EXPECT_EQ(CurrentBaseURLHint("http://127.0.0.1/v1"),
            "set CORVANE_BASE_URL to your API URL, e.g. https://<api host>/v1");
  EXPECT_EQ(CurrentBaseURLHint("https://gw.example.net/v1"),
            "set CORVANE_BASE_URL to your API URL, e.g. https://gw.example.net/v1 (the built-in "
            "default)");
}

TEST(CleartextURLTest, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/v1", false},
      {"http://127.200.1.9/v1", false},
      {"http://[::1]/v1", false},
      {"http://[::ffff:127.0.0.1]/v1", false},
      {"http://localhost/v1", false},
      {"http://localhost./v1", false},
      {"http://abcdefghij234567.onion/v1", false},
      {"HTTP://abcdefghij234567.onion/v1", false},
      {"http://abcdefghij234567.onion./v1", false},
      {"https://10.0.0.5/v1", false},
      {"https://api.example.com/v1", false},
      {"not a url at all\x01", false},
      {"http://10.0.0.5/v1", true},
      {"http://api.example.com/v1", true},
      {"HTTP://api.example.com/v1", true},
      {"http://[::ffff:10.0.0.1]/v1", true},
      {"http://[::2]/v1", true},
      {"http://LOCALHOST/v1", true},
      {"http://localhost.evil.example/v1", true},
      {"http://onion/v1", true},
      // A registered name that only decodes to a loopback address is not a literal.
      {"http://127%2E0.0.1/v1", true},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(CleartextURL(url), want) << url;
  }
}

TEST(HTTPSAlternativeTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://api.example.com:80", "https://api.example.com/v1"},
      {"http://api.example.com:8080/x", "https://api.example.com:8080/x"},
      {"http://api.example.com/v1", "https://api.example.com/v1"},
      {"http://api.example.com:800/", "https://api.example.com:800/v1"},
      {"http://user:secret@api.example.com/v1", "https://api.example.com/v1"},
      {"/v1", "https://<api host>/v1"},
      {"http://a b", "https://<api host>/v1"},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(HTTPSAlternative(url), want) << url;
  }
}

TEST(MissingV1Test, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com/v1", false},
      {"https://api.example.com/x/v1//", false},
      {"https://api.example.com/V1", true},
      {"https://api.example.com/", true},
      {"https://api.example.com", true},
      {"https://api.example.com/xv1", true},
      {"/v2", false},
      {"::not a url", false},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(MissingV1(url), want) << url;
  }
}

}  // namespace
}  // namespace corvane::client
