// Windows implementation of signals::Start: a console control handler, and a hidden window for
// the end of the session. The system runs the handler on a thread of its own for each event,
// and the window has its own thread, so each hands the event to the subscribers directly.
#include "platform/signals_windows.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/signals.h"
#include "platform/term_windows.h"

namespace corvane::signals {
namespace {

// After a close, log-off or shut-down event the system ends the process as soon as the handler
// returns (and at the latest after its own time-out: 5 seconds for a closed console, 20 for a
// log-off or shut-down). The handler waits this long so that the cancelled run can finish, or
// until the process ends on its own.
constexpr DWORD kTerminationGraceMillis = 10000;

// How long WM_ENDSESSION waits for the run's orderly stop: the proxy's own grace for open
// requests (5 seconds) and a little more. Windows shows a session-end that waits longer than
// about 5 seconds to the user as blocked by this program, who may then end it at once.
constexpr DWORD kSessionEndGraceMillis = 8000;

// Bounds of the window thread's start and of its end once Finished was called.
constexpr DWORD kWindowStartMillis = 5000;
constexpr DWORD kWindowStopMillis = 5000;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (Deliver(SIGINT)) {
        return TRUE;
      }
      // Unclaimed (for example Ctrl-C while the chat is still starting): the default handler
      // ends the process, as an unhandled SIGINT would, and no atexit function runs then.
      term::RestoreConsole();
      return FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      const bool claimed = Deliver(SIGTERM);
      if (claimed) {
        Sleep(kTerminationGraceMillis);
      }
      // The run did not end in time, or no one claimed the signal (then the default handler
      // ends the process): either way the process ends now, and no atexit function runs.
      term::RestoreConsole();
      return claimed ? TRUE : FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

struct SessionEndWindow::State {
  DWORD GraceMillis = 0;
  win32::UniqueHandle FinishedEvent;  // manual reset: set once the orderly stop is over
  win32::UniqueHandle ReadyEvent;     // set when the window exists or could not be made
  win32::UniqueHandle Thread;
  DWORD ThreadId = 0;
  std::atomic<HWND> Window{nullptr};
  std::atomic<DWORD> CreateError{0};
};

namespace {

using State = SessionEndWindow::State;

LRESULT CALLBACK SessionEndProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Agreed to: the stop itself comes with WM_ENDSESSION, which another program's refusal
      // can still call off (wParam FALSE), so nothing is stopped on the question alone.
      return TRUE;
    case WM_ENDSESSION:
      // wParam TRUE: the session ends (log-off with ENDSESSION_LOGOFF in lParam, shut-down or
      // restart without it, ENDSESSION_CLOSEAPP for an update that needs the program closed).
      if (wparam != FALSE && state != nullptr) {
        if (Deliver(SIGTERM)) {
          WaitForSingleObject(state->FinishedEvent.get(), state->GraceMillis);
        }
        term::RestoreConsole();
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      if (state != nullptr) {
        state->Window = nullptr;
      }
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

DWORD WINAPI SessionEndThread(void* arg) {
  // The thread's own reference: the state lives as long as the window may use it.
  const std::unique_ptr<std::shared_ptr<State>> owned(static_cast<std::shared_ptr<State>*>(arg));
  State& state = **owned;
  // A top-level window that is never shown (no WS_VISIBLE, never ShowWindow): the system
  // tells every top-level window of the session's end, but not a message-only one.
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kSessionEndWindowClass, L"corvane", WS_POPUP, 0, 0,
                              0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), &state);
  if (hwnd == nullptr) {
    state.CreateError = GetLastError();
    SetEvent(state.ReadyEvent.get());
    return 1;
  }
  state.Window = hwnd;
  SetEvent(state.ReadyEvent.get());
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    DispatchMessageW(&msg);
  }
  return 0;
}

Error WindowError(const std::string& what, DWORD code) {
  return Error::New("session-end window: " + what + ": " + win32::ErrorText(code));
}

}  // namespace

Result<std::unique_ptr<SessionEndWindow>> SessionEndWindow::Start(DWORD grace_millis) {
  static const DWORD class_error = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SessionEndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kSessionEndWindowClass;
    return RegisterClassExW(&wc) != 0 ? DWORD{0} : GetLastError();
  }();
  if (class_error != 0) {
    return Fail(WindowError("register the window class", class_error));
  }
  auto state = std::make_shared<State>();
  state->GraceMillis = grace_millis;
  state->FinishedEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state->ReadyEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->FinishedEvent || !state->ReadyEvent) {
    return Fail(WindowError("create an event", GetLastError()));
  }
  auto* arg = new std::shared_ptr<State>(state);
  HANDLE thread = CreateThread(nullptr, 0, SessionEndThread, arg, 0, &state->ThreadId);
  if (thread == nullptr) {
    const DWORD code = GetLastError();
    delete arg;
    return Fail(WindowError("start its thread", code));
  }
  state->Thread.Reset(thread);
  // From here on the destructor ends the thread, whatever happens below.
  std::unique_ptr<SessionEndWindow> window(new SessionEndWindow(state));
  const HANDLE waits[] = {state->ReadyEvent.get(), thread};
  const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, kWindowStartMillis);
  if (state->Window.load() != nullptr) {
    return window;
  }
  if (waited == WAIT_TIMEOUT) {
    return Fail(Error::New("session-end window: not made within 5 seconds"));
  }
  return Fail(WindowError("create the window", state->CreateError.load()));
}

SessionEndWindow::~SessionEndWindow() {
  Finished();
  HWND hwnd = state_->Window.load();
  if (hwnd == nullptr || !PostMessageW(hwnd, WM_CLOSE, 0, 0)) {
    PostThreadMessageW(state_->ThreadId, WM_QUIT, 0, 0);
  }
  // A thread that does not end in time keeps its own reference to the state: nothing it
  // touches is freed under it.
  WaitForSingleObject(state_->Thread.get(), kWindowStopMillis);
}

void SessionEndWindow::Finished() { SetEvent(state_->FinishedEvent.get()); }

HWND SessionEndWindow::Window() const { return state_->Window.load(); }

namespace {

// The process's window, from Start until exit.
SessionEndWindow* g_session_end = nullptr;

// At exit (a return from main or exit()): the orderly stop is over. A WM_ENDSESSION that waits
// for it returns, the window is closed and its thread ended before the process ends.
void StopSessionEndWindow() { delete std::exchange(g_session_end, nullptr); }

}  // namespace

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A process started in a new process group (cmd's "start /b", CREATE_NEW_PROCESS_GROUP)
    // inherits Ctrl-C as ignored; taking it back makes Ctrl-C reach the handler below.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // Without a window (a process with no desktop, such as a service's) the console events
    // are all there is; they still arrive.
    if (auto window = SessionEndWindow::Start(kSessionEndGraceMillis)) {
      g_session_end = window->release();
      std::atexit(StopSessionEndWindow);
    }
  });
}

}  // namespace corvane::signals
