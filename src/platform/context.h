#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error.h"

namespace corvane {

// Sentinels returned by Context::Err().
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextState;
}

// Context carries cancellation and a deadline down every call that may block.
//
// A Context is a cheap, copyable handle; all copies observe the same state. A child ends
// when its parent ends, when its own cancel function runs, or at its deadline, whichever
// comes first. All methods are safe to call from any thread.
class Context {
 public:
  // RAII handle for an OnDone callback. Destroying it unregisters the callback; once the
  // destructor returns the callback is not running and will not run (unless the destructor
  // runs inside the callback itself).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Release(); }
    void Release();

   private:
    friend class Context;
    std::shared_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
  };

  // The root context: never cancelled, no deadline.
  static Context Background();

  // True once the context has ended.
  bool Done() const;
  // Why it ended: ErrCanceled or ErrDeadlineExceeded; "no error" while it runs. A context can
  // also end with another cause when cancelled through WithCancelCause.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends; returns Err().
  Error Wait() const;
  // Blocks until the context ends or timeout passes; true if it ended.
  bool WaitFor(Clock::duration timeout) const;

  // Runs callback once when the context ends, on the thread that ends it (or at once, on
  // this thread, if it has already ended). The callback must not block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> callback) const;

 private:
  friend struct detail::ContextState;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ContextState> state_;
};

// Each returns the child and a release function. Call the release function (it is
// idempotent) as soon as the work under the child is done, typically from a scope guard.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel, but the cancel function sets the error Err() reports (ErrCanceled if none).
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Runs a function when the scope ends (release functions, cleanup).
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (fn_) {
      fn_();
    }
  }
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace corvane
