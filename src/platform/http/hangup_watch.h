#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/socket.h"

namespace corvane::http {

// Ends the context of a running request when its client hangs up: one thread polls the
// sockets of every open connection of a server.
//
// A hang-up is a reset or an error on the socket. The peer's FIN alone is not one: a client
// may shut its sending side after a complete request and still read the answer, and TCP
// cannot tell that apart from a client that closed its socket until we write to it. A client
// that closed for good is found at the first write of the answer, which draws a reset.
//
// Thread safety: every method may be called from any thread. on_hangup runs on the watch's
// own thread, without its lock held.
class HangupWatch {
 public:
  HangupWatch();
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Watches fd for the life of its connection; no request is armed yet. Wakes the watch once
  // per connection, not once per request.
  std::uint64_t Add(int fd);
  // Makes a hang-up of the watched socket call on_hangup, until Disarm. When the socket has
  // already hung up, calls it at once. Only takes the lock: the set being polled is unchanged.
  void Arm(std::uint64_t id, std::function<void()> on_hangup);
  void Disarm(std::uint64_t id);
  // Stops watching; call before the connection closes its socket.
  void Remove(std::uint64_t id);

 private:
  struct Entry {
    int FD;
    std::function<void()> OnHangup;  // empty between requests
    // Reported once, then left out of the poll set: a hung-up socket stays readable.
    bool HungUp;
  };

  void Wake() { waker_.Wake(); }
  void Loop();

  std::mutex mu_;
  bool stop_ = false;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Entry> entries_;
  sock::Waker waker_;  // made before the thread starts, which polls it
  std::thread thread_;
};

}  // namespace corvane::http
