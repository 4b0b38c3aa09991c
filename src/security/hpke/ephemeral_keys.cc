#include "security/hpke/ephemeral_keys.h"

#include <openssl/crypto.h>
#include <unistd.h>

namespace corvane::hpke {

namespace {
// Enough for a burst of requests while the maker catches up; a key is about a hundred bytes.
constexpr std::size_t kSharedCapacity = 16;
}  // namespace

EphemeralKeyPool::EphemeralKeyPool(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), owner_pid_(static_cast<int>(getpid())) {
  maker_ = std::thread([this] { Run(); });
}

EphemeralKeyPool::~EphemeralKeyPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  maker_.join();
  // keys_ wipes every key still waiting as it is destroyed.
}

void EphemeralKeyPool::Run() {
  std::unique_lock lock(mu_);
  bool failed = false;
  for (;;) {
    if (failed) {
      // Retried when a Take finds the pool empty, not in a busy loop.
      wake_.wait(lock);
      failed = false;
    } else {
      wake_.wait(lock, [this] { return stop_ || keys_.size() <= capacity_ / 2; });
    }
    // Fill up to capacity in one go, making each key outside the lock.
    while (!stop_ && keys_.size() < capacity_) {
      lock.unlock();
      auto key = PrivateKey::Generate();
      lock.lock();
      if (!key) {
        // The random source or the platform failed; Take makes its own keys (and reports
        // the failure) in the meantime.
        failed = true;
        break;
      }
      keys_.push_back(std::move(*key));
    }
    if (stop_) {
      return;
    }
  }
}

Result<PrivateKey> EphemeralKeyPool::Take() {
  if (static_cast<int>(getpid()) == owner_pid_) {
    std::unique_lock lock(mu_);
    if (!keys_.empty()) {
      PrivateKey key = std::move(keys_.front());
      keys_.pop_front();
      const bool low = keys_.size() == capacity_ / 2;
      lock.unlock();
      if (low) {
        wake_.notify_one();
      }
      return key;
    }
    lock.unlock();
    wake_.notify_one();
  }
  return PrivateKey::Generate();
}

std::size_t EphemeralKeyPool::Ready() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

EphemeralKeyPool& EphemeralKeyPool::Shared() {
  // OpenSSL is initialised first so that its clean-up at exit is registered before, and so
  // runs after, this pool's destructor, which stops the thread that uses it.
  static EphemeralKeyPool& pool = []() -> EphemeralKeyPool& {
    OPENSSL_init_crypto(0, nullptr);
    static EphemeralKeyPool p(kSharedCapacity);
    return p;
  }();
  return pool;
}

}  // namespace corvane::hpke
