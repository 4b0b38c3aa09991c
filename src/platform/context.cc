#include "platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex Mu;
  std::condition_variable CV;
  bool Cancellable = true;
  Error Err;
  std::optional<Clock::time_point> Deadline;
  std::uint64_t NextID = 1;
  std::map<std::uint64_t, std::function<void()>> Callbacks;
  // The callback now running (id and thread), so that unregistering can wait for it.
  std::uint64_t RunningID = 0;
  std::thread::id RunningThread;
  // Keeps the parent link alive; released when this context ends.
  Context::Registration ParentLink;
  std::uint64_t TimerID = 0;

  void Cancel(Error why);
  static Context Handle(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }
  std::uint64_t Add(std::function<void()> callback);
  void Remove(std::uint64_t id);
};

}  // namespace detail

namespace {

using detail::ContextState;

// One thread serves every deadline of the process. Entries are removed when their context
// ends early, so long limits that are released early cost nothing while they wait.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();  // never destroyed: detached thread
    return *service;
  }

  std::uint64_t Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    std::uint64_t id = next_id_++;
    timers_.emplace(std::make_pair(when, id), std::move(state));
    by_id_[id] = when;
    // Only a deadline before the one the thread sleeps until needs it awake. Limits are
    // mostly long and released early: a request that sets one then usually wakes no one.
    if (when < wake_at_) {
      cv_.notify_one();
    }
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) {
      return;
    }
    timers_.erase(std::make_pair(it->second, id));
    by_id_.erase(it);
  }

 private:
  TimerService() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lock);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      auto first = timers_.begin();
      if (Clock::now() < first->first.first) {
        // A copy: wait_until reads the time after waking, when Remove may have freed the entry.
        const Clock::time_point when = first->first.first;
        wake_at_ = when;
        cv_.wait_until(lock, when);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      std::weak_ptr<ContextState> weak = first->second;
      by_id_.erase(first->first.second);
      timers_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) {
        state->Cancel(ErrDeadlineExceeded);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<ContextState>> timers_;
  std::map<std::uint64_t, Clock::time_point> by_id_;
  // When the thread wakes by itself next: max() while it waits for any entry, min() while it
  // runs (it reads the set again before it sleeps).
  Clock::time_point wake_at_ = Clock::time_point::min();
};

std::shared_ptr<ContextState> BackgroundState() {
  static auto* state = [] {
    auto* s = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
    (*s)->Cancellable = false;
    return s;
  }();
  return *state;
}

}  // namespace

namespace detail {

void ContextState::Cancel(Error why) {
  std::map<std::uint64_t, std::function<void()>> to_run;
  Context::Registration link;
  std::uint64_t timer = 0;
  {
    std::lock_guard lock(Mu);
    if (Err || !Cancellable) {
      return;
    }
    Err = why ? std::move(why) : ErrCanceled;
    to_run.swap(Callbacks);
    link = std::move(ParentLink);
    timer = TimerID;
    TimerID = 0;
    CV.notify_all();
  }
  if (timer != 0) {
    TimerService::Get().Remove(timer);
  }
  for (auto& [id, fn] : to_run) {
    {
      std::lock_guard lock(Mu);
      RunningID = id;
      RunningThread = std::this_thread::get_id();
    }
    fn();
    {
      std::lock_guard lock(Mu);
      RunningID = 0;
      CV.notify_all();
    }
  }
  // `link` unregisters from the parent here, outside our lock.
}

std::uint64_t ContextState::Add(std::function<void()> callback) {
  std::unique_lock lock(Mu);
  if (Err) {
    lock.unlock();
    callback();
    return 0;
  }
  if (!Cancellable) {
    return 0;
  }
  std::uint64_t id = NextID++;
  Callbacks.emplace(id, std::move(callback));
  return id;
}

void ContextState::Remove(std::uint64_t id) {
  std::unique_lock lock(Mu);
  Callbacks.erase(id);
  if (RunningThread != std::this_thread::get_id()) {
    CV.wait(lock, [&] { return RunningID != id; });
  }
}

}  // namespace detail

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::Release() {
  if (state_ && id_ != 0) {
    state_->Remove(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(BackgroundState()); }

bool Context::Done() const {
  std::lock_guard lock(state_->Mu);
  return static_cast<bool>(state_->Err);
}

Error Context::Err() const {
  std::lock_guard lock(state_->Mu);
  return state_->Err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->Mu);
  return state_->Deadline;
}

Error Context::Wait() const {
  std::unique_lock lock(state_->Mu);
  state_->CV.wait(lock, [&] { return static_cast<bool>(state_->Err); });
  return state_->Err;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->Mu);
  return state_->CV.wait_for(lock, timeout, [&] { return static_cast<bool>(state_->Err); });
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  Registration reg;
  std::uint64_t id = state_->Add(std::move(callback));
  if (id != 0) {
    reg.state_ = state_;
    reg.id_ = id;
  }
  return reg;
}

namespace {

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  {
    std::lock_guard lock(parent->Mu);
    child->Deadline = parent->Deadline;
  }
  std::weak_ptr<ContextState> weak = child;
  Context::Registration link =
      ContextState::Handle(parent).OnDone([weak, parent_raw = parent.get()] {
        if (auto c = weak.lock()) {
          Error why;
          {
            std::lock_guard lock(parent_raw->Mu);
            why = parent_raw->Err;
          }
          c->Cancel(why);
        }
      });
  std::lock_guard lock(child->Mu);
  if (!child->Err) {
    child->ParentLink = std::move(link);
  }
  return child;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_);
  std::weak_ptr<ContextState> weak = child;
  return {Context(child), [weak] {
            if (auto c = weak.lock()) {
              c->Cancel(ErrCanceled);
            }
          }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto child = NewChild(parent.state_);
  std::weak_ptr<ContextState> weak = child;
  return {Context(child), [weak](Error why) {
            if (auto c = weak.lock()) {
              c->Cancel(why ? std::move(why) : ErrCanceled);
            }
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = NewChild(parent.state_);
  bool expired = false;
  {
    std::lock_guard lock(child->Mu);
    if (!child->Deadline || deadline < *child->Deadline) {
      child->Deadline = deadline;
      if (!child->Err) {
        if (deadline <= Clock::now()) {
          expired = true;
        } else {
          child->TimerID = TimerService::Get().Add(deadline, child);
        }
      }
    }
  }
  if (expired) {
    child->Cancel(ErrDeadlineExceeded);
  }
  std::weak_ptr<ContextState> weak = child;
  return {Context(child), [weak] {
            if (auto c = weak.lock()) {
              c->Cancel(ErrCanceled);
            }
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace corvane
