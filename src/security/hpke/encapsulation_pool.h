#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/error.h"
#include "security/hpke/hpke.h"
#include "security/hpke/x25519.h"

namespace corvane::hpke {

// Encapsulations to one recipient key made ahead of use on a background thread, so that a
// request pays for neither its ephemeral key nor its agreement: both depend only on the
// recipient's public key, which is known before the request is. What is left on the request
// path is the key schedule with the request's info and the AEAD.
//
// Each encapsulation leaves the pool exactly once, by a move into the one caller of Take, and
// is never kept or handed out again; its ephemeral private key is wiped as soon as the
// encapsulation is made, and encapsulations still waiting when the pool is dropped are wiped
// with it. The pool holds at most its capacity and refills once it has fallen to half of it,
// so the maker thread wakes once per several requests, not for each. The maker yields the CPU
// after each scalar multiplication: a refill is many of them, and without the yields a thread
// that wakes on the maker's core (a request the pool serves, or its peer) waits for the whole
// refill, which is what the slowest requests were made of.
//
// The maker thread starts on the second Take: a pool used once (a one-shot command seals one
// request) makes nothing it will not use. Take is thread-safe. A pool must end before the
// process exits: a pool that is leaked keeps its maker running while OpenSSL cleans up.
class EncapsulationPool {
 public:
  EncapsulationPool(PublicKey recipient, std::size_t capacity);
  // Stops the maker thread, if it started, and waits for it (at most one encapsulation).
  ~EncapsulationPool();
  EncapsulationPool(const EncapsulationPool&) = delete;
  EncapsulationPool& operator=(const EncapsulationPool&) = delete;

  // A fresh encapsulation for one use: a waiting one, or one made on the caller's thread when
  // none is waiting (or when called in a child process after a fork: the child must not use
  // encapsulations its parent may use as well).
  Result<Encapsulation> Take();

  // The number of encapsulations waiting.
  std::size_t Ready() const;

 private:
  void Run();

  const PublicKey recipient_;
  const std::size_t capacity_;
  const int owner_pid_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // the maker waits here for room or for the stop
  std::deque<Encapsulation> ready_;
  std::size_t takes_ = 0;
  bool stop_ = false;
  std::thread maker_;  // started by the second Take, under mu_
};

}  // namespace corvane::hpke
