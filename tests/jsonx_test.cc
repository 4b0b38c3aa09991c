#include "platform/jsonx.h"

#include <gtest/gtest.h>

namespace corvane::jsonx {
namespace {

TEST(JsonxTest, NextAndWholeAcceptOnlyValidJson) {
  const char* valid[] = {
      "0",
      "-0",
      "12.50",
      "1e400",
      "-1.5E+3",
      "true",
      "false",
      "null",
      "\"\"",
      "\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"",
      "\"\xff raw bytes\"",
      "[]",
      "{}",
      " [1, [2, {\"a\": []}], \"x\"] ",
      "{\"a\":1,\"a\":2}",
  };
  for (const char* text : valid) {
    EXPECT_TRUE(Whole(text)) << text;
  }
  const char* invalid[] = {
      "",        " ",          "[01]",        "1.",        ".5",   "+1",       "1e",
      "-",       "tru",        "nul",         "True",      "'a'",  "\"abc",    "\"a\nb\"",
      "\"\\x\"", "\"\\u12\"",  "\"\\u12g4\"", "[1,]",      "[,1]", "{\"a\"}",  "{\"a\":}",
      "{a:1}",   "{\"a\":1,}", "[1 2]",       "{\"a\" 1}", "NaN",  "Infinity",
  };
  for (const char* text : invalid) {
    auto r = Whole(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(Is(r.error(), ErrSyntax)) << text;
  }
}

TEST(JsonxTest, TrailingDataIsRefusedButNextReturnsTheRest) {
  EXPECT_TRUE(Is(Whole("{} {}").error(), ErrTrailingData));
  EXPECT_TRUE(Is(Whole("1 x").error(), ErrTrailingData));
  EXPECT_TRUE(Whole(" {}\n\t\r "));
  auto split = Next(" {\"a\":1}\n{\"b\":2}");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->Value, "{\"a\":1}");
  EXPECT_EQ(split->Rest, "\n{\"b\":2}");
}

TEST(JsonxTest, DeepNestingFailsInsteadOfExhaustingTheStack) {
  std::string deep(200000, '[');
  auto r = Whole(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTooDeep));
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(Whole(ok));
}

TEST(JsonxTest, MembersKeepValuesExactlyAsReceived) {
  const std::string doc =
      R"({ "price" : 12.50, "big": 1e400, "n": -0, "s": "\u00e9\n", "o": {"k": [1, 2 ]},)"
      R"( "price": 3 })";
  auto members = Members(doc);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 6u);
  EXPECT_EQ((*members)[0].Key, "price");
  EXPECT_EQ((*members)[0].Raw, "12.50");
  EXPECT_EQ((*members)[1].Raw, "1e400");
  EXPECT_EQ((*members)[2].Raw, "-0");
  EXPECT_EQ((*members)[3].Raw, R"("\u00e9\n")");
  EXPECT_EQ((*members)[4].Raw, R"({"k": [1, 2 ]})");
  EXPECT_EQ(Find(*members, "price"), "3");  // the last duplicate counts
  EXPECT_EQ(Find(*members, "absent"), "");
  EXPECT_EQ(*Number((*members)[0].Raw), "12.50");
  EXPECT_EQ(*Compact((*members)[4].Raw), R"({"k":[1,2]})");

  auto elements = Elements(R"([ 1.0, "a b", [ ], {"x" : null} ])");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"1.0", "\"a b\"", "[ ]", "{\"x\" : null}"}));

  EXPECT_TRUE(Is(Members("[1]").error(), ErrType));
  EXPECT_TRUE(Is(Elements("{}").error(), ErrType));
  EXPECT_TRUE(Is(Members("{\"a\":1} 2").error(), ErrTrailingData));
}

TEST(JsonxTest, StringsDecodeWithReplacementForBrokenText) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/\b\f\n\r\t")", "q\"b\\s/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},          // lone high
      {R"("\ude00")", "\xef\xbf\xbd"},            // lone low
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                                                         // high, then no low
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},                              // invalid byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},                          // a real U+FFFD stays
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto s = String(c.raw);
    ASSERT_TRUE(s) << c.raw;
    EXPECT_EQ(*s, c.want) << c.raw;
  }
  EXPECT_TRUE(Is(String("1").error(), ErrType));
}

TEST(JsonxTest, ScalarsDecodeStrictly) {
  struct Case {
    const char* Raw;
    std::int64_t Want;
    Error Err;
  } cases[] = {
      {"5", 5, {}},
      {"-0", 0, {}},
      {"9223372036854775807", INT64_MAX, {}},
      {"-9223372036854775808", INT64_MIN, {}},
      {"9223372036854775808", 0, ErrRange},
      {"1.0", 0, ErrType},
      {"1e2", 0, ErrType},
      {"\"5\"", 0, ErrType},
      {"true", 0, ErrType},
  };
  for (const auto& c : cases) {
    auto v = Int64(c.Raw);
    if (c.Err) {
      ASSERT_FALSE(v) << c.Raw;
      EXPECT_TRUE(Is(v.error(), c.Err)) << c.Raw << ": " << v.error().Message();
    } else {
      ASSERT_TRUE(v) << c.Raw;
      EXPECT_EQ(*v, c.Want) << c.Raw;
    }
  }
  EXPECT_TRUE(*Bool(" true "));
  EXPECT_FALSE(*Bool("false"));
  EXPECT_TRUE(Is(Bool("1").error(), ErrType));
  EXPECT_TRUE(IsNull("null"));
  EXPECT_FALSE(IsNull("\"null\""));
}

TEST(JsonxTest, DecodeObjectAppliesMembersInOrderAndRefusesUnknownOnes) {
  std::string name;
  std::int64_t count = 0;
  const Field fields[] = {
      {"name",
       [&](std::string_view raw) -> Error {
         auto v = String(raw);
         if (!v) return v.error();
         name = *v;
         return {};
       }},
      {"count",
       [&](std::string_view raw) -> Error {
         auto v = Int64(raw);
         if (!v) return v.error();
         count = *v;
         return {};
       }},
  };
  ASSERT_FALSE(DecodeObject(R"({"name":"a","count":1,"name":"b"})", fields, true));
  EXPECT_EQ(name, "b");
  EXPECT_EQ(count, 1);

  EXPECT_TRUE(Is(DecodeObject(R"({"name":"a","extra":0})", fields, true), ErrUnknownMember));
  EXPECT_TRUE(Is(DecodeObject(R"({"Name":"a"})", fields, true), ErrUnknownMember));
  EXPECT_FALSE(DecodeObject(R"({"extra":{"deep":[1]},"count":7})", fields, false));
  EXPECT_EQ(count, 7);
  EXPECT_TRUE(Is(DecodeObject(R"({"count":"7"})", fields, false), ErrType));
  EXPECT_TRUE(Is(DecodeObject("[]", fields, false), ErrType));
  EXPECT_FALSE(DecodeObject("null", fields, true));
}

TEST(JsonxTest, QuoteEscapesForHtmlAndRepairsText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xffz\xc3", "\"a\xef\xbf\xbdz\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    auto back = String(Quote(c.in));
    ASSERT_TRUE(back) << c.in;
  }
}

TEST(JsonxTest, WriterIndentsTwoSpacesAndKeepsMemberOrder) {
  Writer w(Writer::Style::kIndent);
  w.BeginObject();
  w.Key("z").Int(-3);
  w.Key("a").BeginArray().Bool(true).Null().BeginObject().EndObject().EndArray();
  w.Key("empty").BeginArray().EndArray();
  w.Key("raw").Raw("12.50");
  w.Key("nested").BeginObject().Key("k").String("v").EndObject();
  w.EndObject();
  EXPECT_EQ(w.Take(),
            "{\n"
            "  \"z\": -3,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"raw\": 12.50,\n"
            "  \"nested\": {\n"
            "    \"k\": \"v\"\n"
            "  }\n"
            "}");
}

TEST(JsonxTest, WriterCompactAndSorted) {
  Writer w;
  w.BeginObject(/*sorted=*/true);
  w.Key("b").Uint(18446744073709551615ull);
  w.Key("a<").BeginObject().Key("y").Int(1).Key("x").Int(2).EndObject();
  w.Key("B").Raw(R"({"keep" : "as is"})");
  w.EndObject();
  EXPECT_EQ(w.Take(),
            R"({"B":{"keep" : "as is"},"a\u003c":{"y":1,"x":2},"b":18446744073709551615})");

  Writer scalar;
  scalar.String("only");
  EXPECT_EQ(scalar.Take(), "\"only\"");
}

}  // namespace
}  // namespace corvane::jsonx
