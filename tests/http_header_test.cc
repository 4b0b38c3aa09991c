#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "platform/http/header.h"

namespace corvane::http {
namespace {

TEST(MediaTypeTest, DropsParametersTrimsAndFoldsASCIICase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"application/x-corvane-sealed", "application/x-corvane-sealed"},
      {" Text/Event-Stream ; charset=utf-8", "text/event-stream"},
      {"text/event-stream;;bad=\"", "text/event-stream"},
      {"APPLICATION/JSON;", "application/json"},
      {";text/plain", ""},
      {"", ""},
      {"garbage value", "garbage value"},
      // Only ASCII letters fold: a dotted capital I (U+0130) is no "i".
      {"appl\xc4\xb0"
       "cation/json",
       "appl\xc4\xb0"
       "cation/json"},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(MediaType(in), want) << in;
  }
}

}  // namespace
}  // namespace corvane::http
