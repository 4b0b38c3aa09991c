#include "platform/signals.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::signals {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::pair<int, std::shared_ptr<std::function<void()>>>> subs;
  std::uint64_t running = 0;
  std::thread::id running_thread;
};

Registry& Reg() {
  static Registry* reg = new Registry();  // outlives the detached signal thread
  return *reg;
}

}  // namespace

bool Deliver(int signo) {
  Registry& reg = Reg();
  std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> targets;
  {
    std::lock_guard lock(reg.mu);
    for (auto& [id, sub] : reg.subs) {
      if (sub.first == signo) {
        targets.emplace_back(id, sub.second);
      }
    }
  }
  bool delivered = false;
  for (auto& [id, fn] : targets) {
    {
      std::unique_lock lock(reg.mu);
      if (!reg.subs.contains(id)) {
        continue;
      }
      delivered = true;
      reg.running = id;
      reg.running_thread = std::this_thread::get_id();
    }
    (*fn)();
    std::lock_guard lock(reg.mu);
    reg.running = 0;
    reg.cv.notify_all();
  }
  return delivered;
}

Subscription::Subscription(int signo, std::function<void()> callback) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  id_ = reg.next_id++;
  reg.subs.emplace(id_, std::make_pair(signo, std::make_shared<std::function<void()>>(std::move(callback))));
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::Release() {
  if (id_ == 0) {
    return;
  }
  Registry& reg = Reg();
  std::unique_lock lock(reg.mu);
  reg.subs.erase(id_);
  std::uint64_t id = id_;
  // Waiting from inside the callback itself would never end.
  if (reg.running_thread != std::this_thread::get_id()) {
    reg.cv.wait(lock, [&] { return reg.running != id; });
  }
  id_ = 0;
}

std::pair<Context, CancelFunc> NotifyContext(const Context& parent, std::initializer_list<int> signos) {
  auto [ctx, cancel] = WithCancel(parent);
  auto subs = std::make_shared<std::vector<Subscription>>();
  for (int signo : signos) {
    subs->emplace_back(signo, cancel);
  }
  return {ctx, [cancel, subs]() mutable {
            subs->clear();
            cancel();
          }};
}

}  // namespace corvane::signals
