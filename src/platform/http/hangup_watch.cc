#include "platform/http/hangup_watch.h"

#include <chrono>
#include <vector>

namespace corvane::http {

HangupWatch::HangupWatch() {
  thread_ = std::thread([this] { Loop(); });
}

HangupWatch::~HangupWatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  Wake();
  thread_.join();
}

std::uint64_t HangupWatch::Add(int fd) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = ++next_;
    entries_.emplace(id, Entry{fd, nullptr, false});
  }
  Wake();
  return id;
}

void HangupWatch::Arm(std::uint64_t id, std::function<void()> on_hangup) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      return;
    }
    if (!it->second.HungUp) {
      it->second.OnHangup = std::move(on_hangup);
      return;
    }
  }
  on_hangup();
}

void HangupWatch::Disarm(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.OnHangup = nullptr;
  }
}

void HangupWatch::Remove(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(id);
  // The poll in progress holds a reference to the socket, which would keep it open after
  // the connection closes it: make the watch drop it now. A stale descriptor in the set
  // is otherwise harmless, its events are dropped because the id is gone.
  Wake();
}

void HangupWatch::Loop() {
  std::vector<sock::PollFd> fds;
  std::vector<std::uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) {
        return;
      }
      fds.push_back({waker_.FD(), sock::kIn, 0});
      ids.push_back(0);
      for (const auto& [id, e] : entries_) {
        if (e.HungUp) {
          continue;
        }
        // No events asked: poll still reports POLLHUP and POLLERR.
        fds.push_back({e.FD, 0, 0});
        ids.push_back(id);
      }
    }
    // A bounded wait also copes with a wake-up pipe that could not be made.
    int rc = sock::Poll(fds, waker_.FD() != sock::kInvalid ? -1 : 100);
    if (rc < 0 && !sock::Interrupted(sock::LastError())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].Revents & sock::kIn) {
      waker_.Drain();
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].Revents & (sock::kHup | sock::kErr))) {
        continue;
      }
      std::function<void()> fire;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(ids[i]);
        if (it == entries_.end()) {
          continue;
        }
        it->second.HungUp = true;
        fire = std::move(it->second.OnHangup);
        it->second.OnHangup = nullptr;
      }
      if (fire) {
        fire();
      }
    }
  }
}

}  // namespace corvane::http
