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
  std::mutex Mu;
  std::condition_variable CV;
  std::uint64_t NextID = 1;
  std::map<std::uint64_t, std::pair<int, std::shared_ptr<std::function<void()>>>> Subs;
  std::uint64_t Running = 0;
  std::thread::id RunningThread;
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
    std::lock_guard lock(reg.Mu);
    for (auto& [id, sub] : reg.Subs) {
      if (sub.first == signo) {
        targets.emplace_back(id, sub.second);
      }
    }
  }
  bool delivered = false;
  for (auto& [id, fn] : targets) {
    {
      std::unique_lock lock(reg.Mu);
      if (!reg.Subs.contains(id)) {
        continue;
      }
      delivered = true;
      reg.Running = id;
      reg.RunningThread = std::this_thread::get_id();
    }
    (*fn)();
    std::lock_guard lock(reg.Mu);
    reg.Running = 0;
    reg.CV.notify_all();
  }
  return delivered;
}

Subscription::Subscription(int signo, std::function<void()> callback) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.Mu);
  id_ = reg.NextID++;
  reg.Subs.emplace(
      id_, std::make_pair(signo, std::make_shared<std::function<void()>>(std::move(callback))));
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
  std::unique_lock lock(reg.Mu);
  reg.Subs.erase(id_);
  std::uint64_t id = id_;
  // Waiting from inside the callback itself would never end.
  if (reg.RunningThread != std::this_thread::get_id()) {
    reg.CV.wait(lock, [&] { return reg.Running != id; });
  }
  id_ = 0;
}

std::pair<Context, CancelFunc> NotifyContext(const Context& parent,
                                             std::initializer_list<int> signos) {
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
