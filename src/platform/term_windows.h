#pragma once

// The Windows side of term.h that the rest of the platform layer and its Windows tests share:
// the console state the program changes, and how it comes back. Compiled only for Windows.

#include <mutex>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace corvane::term {

// What the program changed on the console: the input and output code pages and the modes of
// console handles, each as it was before the first change. The console outlives the program
// and belongs to the shell that started it, so everything comes back when the program ends,
// however it ends. Safe to use from any thread.
class ConsoleKeeper {
 public:
  // Call before changing the code pages: the first call notes them as they are.
  void KeepCodePages();
  // Call before changing the mode of the console handle h: the first call for h notes its
  // mode as it is (a handle that is not a console is passed over).
  void KeepMode(HANDLE h);
  // Puts back what was noted, the modes in the reverse order of their first change, and
  // forgets it: a second call, from another thread or at exit, finds nothing left to do; a
  // change made afterwards is noted anew.
  void Restore();

 private:
  std::mutex mu_;
  UINT input_cp_ = 0;   // 0: not noted
  UINT output_cp_ = 0;  // 0: not noted
  bool code_pages_kept_ = false;
  std::vector<std::pair<HANDLE, DWORD>> modes_;
};

// The process's own keeper: SetUpStandardStreams, TakesStyling and ReadHiddenLine note their
// changes in it. SetUpStandardStreams (first thing in main) registers RestoreConsole with
// atexit, which covers a return from main and every exit() path.
ConsoleKeeper& ProcessConsole();

// ProcessConsole().Restore(): called at exit, and by the signal handling before it lets the
// system end the process (Ctrl-C that no one claims, a closed console, the session's end),
// when no atexit function would run.
void RestoreConsole();

}  // namespace corvane::term
