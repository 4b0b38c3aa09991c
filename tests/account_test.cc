#include "client/account.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/jsonx.h"

namespace corvane::client {
namespace {

TEST(AccountTest, CreditsKeepTheGatewaysNumberText) {
  struct Case {
    const char* Body;
    Credits Want;
  };
  const Case cases[] = {
      {R"({"data":{"available":12.5,"held":0.000123,"total_spent":1e3}})",
       {"12.5", "0.000123", "1e3"}},
      {R"({"data":{"available":"12.50","held":null,"extra":[1]},"object":"credits"})",
       {"12.50", "", ""}},
      {R"({"object":"credits"})", {"", "", ""}},
      {R"({"data":null})", {"", "", ""}},
      {"null", {"", "", ""}},
  };
  for (const Case& c : cases) {
    auto credits = DecodeCredits(c.Body);
    ASSERT_TRUE(credits.has_value()) << c.Body;
    EXPECT_EQ(*credits, c.Want) << c.Body;
  }
}

TEST(AccountTest, BadRepliesNameTheDecodersError) {
  struct Case {
    const char* Body;
    bool Usage;  // decode as a usage page, else as credits
    Error Cause;
  };
  const Case cases[] = {
      {"not json", false, jsonx::ErrSyntax},
      {"[1]", false, jsonx::ErrType},
      {R"({"data":{"available":true}})", false, jsonx::ErrType},
      {R"({"data":{"available":"12,5"}})", false, jsonx::ErrType},
      {R"({"data":{"available":" 1"}})", false, jsonx::ErrType},
      {R"({"data":[{"requests":1.5}]})", true, jsonx::ErrType},
      {R"({"data":[{"requests":"3"}]})", true, jsonx::ErrType},
      {R"({"data":{}})", true, jsonx::ErrType},
      {R"({"has_more":"yes"})", true, jsonx::ErrType},
      {R"({"next_offset":99999999999999999999})", true, jsonx::ErrRange},
      {R"({"data":[]} x)", true, jsonx::ErrTrailingData},
  };
  for (const Case& c : cases) {
    Error err = c.Usage ? DecodeUsagePage(c.Body).error() : DecodeCredits(c.Body).error();
    ASSERT_TRUE(err) << c.Body;
    EXPECT_TRUE(Is(err, c.Cause)) << c.Body << ": " << err.Message();
    EXPECT_EQ(err.Message(), "account: bad reply: " + c.Cause.Message()) << c.Body;
  }
}

TEST(AccountTest, UsagePage) {
  auto page = DecodeUsagePage(R"({
    "data": [
      {"day":"2026-12-01","model":"a/b","requests":3,"prompt_tokens":1200,
       "completion_tokens":340,"cost":0.000123,"unknown":{}},
      null
    ],
    "from":"2026-11-02","to":"2026-12-01","has_more":true,"next_offset":50})");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Data.size(), 2u);
  EXPECT_EQ(page->Data[0], (UsageRow{"2026-12-01", "a/b", 3, 1200, 340, "0.000123"}));
  EXPECT_EQ(page->Data[1], UsageRow{});
  EXPECT_EQ(page->From, "2026-11-02");
  EXPECT_EQ(page->To, "2026-12-01");
  EXPECT_TRUE(page->HasMore);
  EXPECT_EQ(page->NextOffset, 50);

  auto next = NextUsageQuery(*page, 50);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(UsagePath(*next), "/usage?from=2026-11-02&limit=50&offset=50&to=2026-12-01");

  for (const char* body : {R"({"has_more":true,"next_offset":null})", R"({"has_more":true})",
                           R"({"has_more":false,"next_offset":10})"}) {
    auto last = DecodeUsagePage(body);
    ASSERT_TRUE(last.has_value()) << body;
    EXPECT_TRUE(last->Data.empty());
    EXPECT_FALSE(NextUsageQuery(*last, 50).has_value()) << body;
  }
  auto null_offset = DecodeUsagePage(R"({"next_offset":5,"next_offset":null})");
  ASSERT_TRUE(null_offset.has_value());
  EXPECT_FALSE(null_offset->NextOffset.has_value());
}

TEST(AccountTest, UsagePathSendsOffsetAlwaysAndTheRestWhenGiven) {
  struct Case {
    UsageQuery Query;
    const char* Want;
  };
  const Case cases[] = {
      {{"", "", 50, 0}, "/usage?limit=50&offset=0"},
      {{"", "", 1, 0}, "/usage?limit=1&offset=0"},
      {{"", "", 0, 0}, "/usage?offset=0"},
      {{"2024-01-01", "2024-04-01", 500, 2147483147},
       "/usage?from=2024-01-01&limit=500&offset=2147483147&to=2024-04-01"},
      {{"", "2024-04-01", 0, 7}, "/usage?offset=7&to=2024-04-01"},
      {{"a b&c=d", "", 0, -1}, "/usage?from=a+b%26c%3Dd&offset=-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsagePath(c.Query), c.Want);
  }
}

}  // namespace
}  // namespace corvane::client
