#include "security/hpke/ephemeral_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::hpke {
namespace {

// Several threads draining a small pool (so that keys come both from the pool and from the
// callers' own threads) never get one key twice, and every key's public half is its own:
// agreements with another key match in both directions.
TEST(EphemeralKeyPoolTest, EveryKeyIsHandedOutOnceAndIsConsistent) {
  auto peer = PrivateKey::Generate();
  ASSERT_TRUE(peer);
  EphemeralKeyPool pool(2);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::vector<std::string>> scalars(kThreads);
  std::vector<int> inconsistent(kThreads, 0);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto key = pool.Take();
          if (!key) {
            ++inconsistent[t];
            continue;
          }
          auto mine = key->DH(peer->Public());
          auto theirs = peer->DH(key->Public());
          if (!mine || !theirs || mine->view() != theirs->view()) {
            ++inconsistent[t];
          }
          scalars[t].emplace_back(key->Bytes());
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
  }
  std::set<std::string> seen;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(inconsistent[t], 0) << "thread " << t;
    for (const std::string& s : scalars[t]) {
      EXPECT_EQ(s.size(), kX25519KeySize);
      EXPECT_TRUE(seen.insert(s).second) << "a key was handed out twice";
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The pool fills itself in the background up to its capacity, and stops with keys waiting.
TEST(EphemeralKeyPoolTest, FillsUpToItsCapacity) {
  EphemeralKeyPool pool(3);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pool.Ready() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool.Ready(), 3u);
  ASSERT_TRUE(pool.Take());
  EXPECT_EQ(pool.Ready(), 2u);
}

}  // namespace
}  // namespace corvane::hpke
