// POSIX implementation of signals::Start: the signals are blocked in every thread and one
// thread takes them with sigwait.
#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "platform/signals.h"

namespace corvane::signals {

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) == 0 && !Deliver(signo)) {
          // Nobody has claimed this signal (for example Ctrl-C while the chat is still
          // starting): act as an unhandled signal would and end the process with it.
          ::signal(signo, SIG_DFL);
          sigset_t one;
          sigemptyset(&one);
          sigaddset(&one, signo);
          pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
          ::raise(signo);
        }
      }
    }).detach();
  });
}

}  // namespace corvane::signals
