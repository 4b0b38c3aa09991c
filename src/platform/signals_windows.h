#pragma once

// The Windows side of signals.h that the platform layer's Windows tests reach: the hidden
// window through which the end of the session arrives. Compiled only for Windows.

#include <memory>

#include "platform/error.h"
#include "platform/win32.h"

namespace corvane::signals {

// The window class of the hidden window (FindWindowW finds it by this name).
inline constexpr wchar_t kSessionEndWindowClass[] = L"CorvaneSessionEnd";

// A process that loads user32 (corvane does) is told of a log-off or shut-down only through
// its top-level windows, not through the console handler. This is such a window, never shown,
// on a thread of its own with its own message loop (a message-only window would not be told).
// WM_QUERYENDSESSION is agreed to; WM_ENDSESSION with the session really ending is delivered
// as SIGTERM, and because the system may end the process as soon as the handler returns, the
// handler then waits, at most grace_millis, until Finished is called (the run's orderly stop is
// over) and puts the console back before it returns. With no SIGTERM subscriber it puts the
// console back and returns at once, and the system ends the process.
class SessionEndWindow {
 public:
  // Starts the thread and waits (bounded) until its window exists.
  static Result<std::unique_ptr<SessionEndWindow>> Start(DWORD grace_millis);
  SessionEndWindow(const SessionEndWindow&) = delete;
  SessionEndWindow& operator=(const SessionEndWindow&) = delete;
  // Finished, then closes the window and waits for its thread to end (bounded).
  ~SessionEndWindow();

  // The orderly stop is over: a WM_ENDSESSION handler that waits for it returns now.
  void Finished();
  HWND Window() const;

  struct State;  // shared with the window's thread, which may outlive this object

 private:
  explicit SessionEndWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::signals
