#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// For tests that need a real peer (tor, the Secret Service, openssl, tinyproxy, tmux, the SDK
// packages): where the peer is missing the test is skipped on a developer's machine, but fails
// under CI, where the install step must have provided it and a skip would hide the check.
// Use like GTEST_SKIP: `CORVANE_PEER_MISSING() << "tor is not installed";`
#define CORVANE_PEER_MISSING()                                                               \
  return ::testing::internal::AssertHelper(                                                  \
             std::getenv("CI") != nullptr ? ::testing::TestPartResult::kFatalFailure         \
                                          : ::testing::TestPartResult::kSkip,                \
             __FILE__, __LINE__,                                                             \
             std::getenv("CI") != nullptr ? "a real peer is missing under CI" : "Skipped") = \
             ::testing::Message()
