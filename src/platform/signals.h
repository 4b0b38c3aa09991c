#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/context.h"

namespace corvane::signals {

// Call first thing in main, before any thread starts: blocks SIGINT and SIGTERM in this
// thread (and so in every thread created later), ignores SIGPIPE, and starts the one thread
// that waits for the blocked signals with sigwait and hands each to its subscribers.
// Without it, subscriptions are accepted but never fire (as in unit tests).
//
// On Windows (signals_windows.cc) a console control handler takes their place: Ctrl-C and
// Ctrl-Break arrive as SIGINT; closing the console window, logging off and shutting down
// arrive as SIGTERM, and the handler then holds the system's end of the process back for a
// few seconds so that the run can stop the way SIGTERM stops it. Log-off and shut-down also
// come through a hidden window on a thread of its own (signals_windows.h), since a process
// that loads user32 is not told of them otherwise; it is closed and its thread ended at exit.
// Before either lets the system end the process, the console's code pages and modes are put
// back (term_windows.h).
void Start();

// RAII subscription: the callback runs on the signal thread for each delivery of signo until
// the subscription is destroyed; once the destructor returns it is not running.
class Subscription {
 public:
  Subscription() = default;
  Subscription(int signo, std::function<void()> callback);
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Release(); }
  void Release();

 private:
  std::uint64_t id_ = 0;
};

// A child of parent that is cancelled when any of the signals arrives. The returned function
// cancels it and drops the subscription.
std::pair<Context, CancelFunc> NotifyContext(const Context& parent, std::initializer_list<int> signos);

// Delivers signo to its subscribers as if it had arrived; false when there were none.
// A real SIGINT or SIGTERM that no one subscribes to ends the process, as it would without
// this module.
bool Deliver(int signo);

}  // namespace corvane::signals
