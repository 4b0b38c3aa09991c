#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/error.h"
#include "security/hpke/x25519.h"

namespace corvane::hpke {

// Ephemeral X25519 keys made ahead of use on a background thread, so that a request pays for
// its agreement but not for making its key (in OpenSSL 3.0 that costs about one agreement more).
//
// Each key leaves the pool exactly once, by a move into the one caller of Take, and is never
// kept or handed out again; keys still waiting when the pool is dropped are wiped with it.
// The pool holds at most its capacity and refills once it has fallen to half of it, so the
// maker thread wakes once per several requests, not for each. Take is thread-safe.
class EphemeralKeyPool {
 public:
  explicit EphemeralKeyPool(std::size_t capacity);
  // Stops the maker thread and waits for it (at most one key generation).
  ~EphemeralKeyPool();
  EphemeralKeyPool(const EphemeralKeyPool&) = delete;
  EphemeralKeyPool& operator=(const EphemeralKeyPool&) = delete;

  // A fresh key for one use: a waiting one, or one made on the caller's thread when none is
  // waiting (or when called in a child process after a fork: the child must not use keys its
  // parent may use as well).
  Result<PrivateKey> Take();

  // The number of keys waiting.
  std::size_t Ready() const;

  // The process's pool, started on first use and stopped at exit.
  static EphemeralKeyPool& Shared();

 private:
  void Run();

  const std::size_t capacity_;
  const int owner_pid_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // the maker waits here for room or for the stop
  std::deque<PrivateKey> keys_;
  bool stop_ = false;
  std::thread maker_;  // started last, after every member it reads
};

}  // namespace corvane::hpke
