/*
 * Checks the Error contract: an empty Error is falsy with no message, Is matches by identity
 * rather than by text through Wrap, Join and From layers, and As returns the outermost detail of
 * the asked type.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A detail for From; its Message becomes the Error's text, so From(CodeDetail{7}, ...) reads "code
// 7".
struct CodeDetail {
  int Code;
  std::string Message() const { return "code " + std::to_string(Code); }
};

const Error kSentinel = Error::New("sentinel");

TEST(ErrorTest, NoErrorIsFalsyAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_TRUE(Is(none, Error{}));
  EXPECT_FALSE(Is(none, kSentinel));
}

TEST(ErrorTest, IdentitySurvivesSeveralLayersOfWrapping) {
  Error wrapped =
      Error::Wrap("outer: middle: sentinel", Error::Wrap("middle: sentinel", kSentinel));
  EXPECT_EQ(wrapped.Message(), "outer: middle: sentinel");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("sentinel")));  // same text, other identity
  Error copy = kSentinel;
  EXPECT_TRUE(Is(copy, kSentinel));
}

TEST(ErrorTest, JoinKeepsEveryCause) {
  Error other = Error::New("other");
  Error joined = Error::Join("both", {kSentinel, Error{}, other});
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_TRUE(Is(joined, other));
  // Join drops the empty Error, so three inputs leave two causes.
  EXPECT_EQ(joined.Causes().size(), 2u);
}

TEST(ErrorTest, AsFindsTheFirstDetailThroughWrapping) {
  Error inner = Error::From(CodeDetail{7}, kSentinel);
  Error outer = Error::Wrap("ctx: " + inner.Message(), Error::From(CodeDetail{3}, inner));
  const CodeDetail* d = As<CodeDetail>(outer);
  ASSERT_NE(d, nullptr);
  // The outer detail, 3, is met before the inner 7.
  EXPECT_EQ(d->Code, 3);
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(inner.Message(), "code 7");
}

}  // namespace
}  // namespace corvane
