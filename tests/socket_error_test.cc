// The words for Winsock's error numbers: the same table wherever the program is built, since a
// number only means something on the system that made it.

#include "platform/socket_error.h"

#include <gtest/gtest.h>

namespace corvane::sockerr {
namespace {

TEST(WsaReason, TheFourNumbersWithWordsAndNothingElse) {
  struct Case {
    int Code;
    std::string Words;
  };
  for (const Case& c : std::vector<Case>{{10051, "network is unreachable"},
                                         {10060, "connection timed out"},
                                         {10061, "connection refused"},
                                         {10065, "no route to host"},
                                         // reset has its own test (IsConnectionReset), not words
                                         {10054, ""},
                                         {10050, ""},
                                         {111, ""},
                                         {0, ""},
                                         {-10061, ""}}) {
    EXPECT_EQ(WsaReason(c.Code), c.Words) << c.Code;
  }
}

}  // namespace
}  // namespace corvane::sockerr
