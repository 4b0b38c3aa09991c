#include "security/hpke/encapsulation_pool.h"

#include <openssl/crypto.h>

#include <thread>

#include "platform/os.h"

namespace corvane::hpke {
namespace {

// One encapsulation made in two steps of about one scalar multiplication each (the ephemeral
// key pair, then the agreement), yielding the CPU after each: a thread that wakes on the
// maker's core then waits for at most one step, not for a whole refill. The ephemeral private
// key is wiped when this returns.
Result<Encapsulation> MakeYielding(const PublicKey& recipient) {
  auto ephemeral = PrivateKey::Generate();
  if (!ephemeral) {
    return Fail(ephemeral.error());
  }
  std::this_thread::yield();
  auto made = Encap(recipient, *ephemeral);
  std::this_thread::yield();
  return made;
}

}  // namespace

EncapsulationPool::EncapsulationPool(PublicKey recipient, std::size_t capacity)
    : recipient_(std::move(recipient)),
      capacity_(capacity == 0 ? 1 : capacity),
      owner_pid_(os::ProcessId()) {
  // OpenSSL is initialised before the maker can start, so that its clean-up at exit is
  // registered before, and so runs after, the end of any pool that lives until then.
  OPENSSL_init_crypto(0, nullptr);
}

EncapsulationPool::~EncapsulationPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (maker_.joinable()) {
    maker_.join();
  }
  // ready_ wipes every shared secret still waiting as it is destroyed.
}

void EncapsulationPool::Run() {
  std::unique_lock lock(mu_);
  bool failed = false;
  for (;;) {
    if (failed) {
      // Retried when a Take finds the pool empty, not in a busy loop.
      wake_.wait(lock);
      failed = false;
    } else {
      wake_.wait(lock, [this] { return stop_ || ready_.size() <= capacity_ / 2; });
    }
    // Fill up to capacity in one go, making each encapsulation outside the lock.
    while (!stop_ && ready_.size() < capacity_) {
      lock.unlock();
      auto made = MakeYielding(recipient_);
      lock.lock();
      if (!made) {
        // The random source or the platform failed; Take makes its own (and reports the
        // failure) in the meantime.
        failed = true;
        break;
      }
      ready_.push_back(std::move(*made));
    }
    if (stop_) {
      return;
    }
  }
}

Result<Encapsulation> EncapsulationPool::Take() {
  if (os::ProcessId() == owner_pid_) {
    std::unique_lock lock(mu_);
    if (!ready_.empty()) {
      Encapsulation e = std::move(ready_.front());
      ready_.pop_front();
      const bool low = ready_.size() == capacity_ / 2;
      lock.unlock();
      if (low) {
        wake_.notify_one();
      }
      return e;
    }
    if (++takes_ >= 2 && !maker_.joinable() && !stop_) {
      maker_ = std::thread([this] { Run(); });
    } else {
      lock.unlock();
      wake_.notify_one();
    }
  }
  return Encap(recipient_);
}

std::size_t EncapsulationPool::Ready() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

}  // namespace corvane::hpke
