#include "platform/http/server.h"

#include <fmt/format.h>

#include "platform/http/connection.h"
#include "platform/http/hangup_watch.h"
#include "platform/http/socket_stream.h"
#include "platform/socket.h"

namespace corvane::http {

const Error ErrServerClosed = Error::New("http: Server closed");

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      watcher_(std::make_unique<HangupWatch>()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  base_ctx_ = ctx;
  cancel_base_ = cancel;
}

Server::~Server() {
  Close();
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return threads_.empty(); });
  }
  JoinFinished();
}

void Server::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done.swap(finished_);
  }
  for (std::thread& t : done) {
    t.join();
  }
}

void Server::WaitThreads(std::unique_lock<std::mutex>& lock, const std::function<bool()>& stop) {
  // A handler may call Close: its own thread cannot wait for itself.
  const std::thread::id self = std::this_thread::get_id();
  cv_.wait(lock, [&] {
    for (const auto& [id, t] : threads_) {
      if (t.get_id() != self) {
        return stop();
      }
    }
    return true;
  });
}

void Server::Log(std::string_view message) const {
  if (options_.ErrorLog) {
    options_.ErrorLog(message);
  }
}

bool Server::Stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shutting_down_;
}

std::size_t Server::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

Error Server::Serve(Listener listener) {
  int fd = listener.Release();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_) {
      sock::Close(fd);
      return ErrServerClosed;
    }
    listen_fd_ = fd;
  }
  ScopeGuard close_listener([&] {
    std::lock_guard<std::mutex> lock(mu_);
    sock::Close(fd);
    listen_fd_ = -1;
  });
  for (;;) {
    JoinFinished();
    if (options_.MaxConnections > 0) {
      // At the cap the next connection stays in the listener's queue until one ends.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return shutting_down_ || threads_.size() < options_.MaxConnections; });
      if (shutting_down_) {
        return ErrServerClosed;
      }
    }
    sock::Address peer;
    int cfd = sock::Accept(fd, &peer);
    if (cfd == sock::kInvalid) {
      int e = sock::LastError();
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (shutting_down_) {
          return ErrServerClosed;
        }
      }
      const sock::AcceptFailure failure = sock::ClassifyAcceptFailure(e);
      if (failure == sock::AcceptFailure::kRetry) {
        continue;
      }
      if (failure == sock::AcceptFailure::kBackOff) {
        Log(fmt::format("http: accept: {}; retrying", sock::ErrorText(e)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return Error::New(fmt::format("http: accept: {}", sock::ErrorText(e)));
    }
    std::string remote = sock::FormatAddress(peer);
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_) {
      sock::Close(cfd);
      return ErrServerClosed;
    }
    // The thread cannot reach the end of RunConn before it is in threads_: that needs mu_,
    // which is held here until the thread is stored.
    std::uint64_t tid = ++next_thread_;
    try {
      threads_.emplace(tid, std::thread([this, tid, cfd, remote = std::move(remote)]() mutable {
                         RunConn(tid, cfd, std::move(remote));
                       }));
    } catch (const std::system_error& e) {
      sock::Close(cfd);
      Log(fmt::format("http: no thread for a connection: {}", e.what()));
    }
  }
}

void Server::ServeConnection(int fd) { ServeFd(fd, ""); }

void Server::RunConn(std::uint64_t thread_id, int fd, std::string remote) {
  ServeFd(fd, std::move(remote));
  // Last touch of the server: whoever joins this thread may destroy it right after.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = threads_.find(thread_id);
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  cv_.notify_all();
}

void Server::ServeFd(int fd, std::string remote) {
  {
    Conn conn(*this, fd, std::move(remote));
    std::uint64_t id = 0;
    bool run = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!shutting_down_) {
        id = ++next_id_;
        conns_.emplace(id, &conn);
        run = true;
      }
    }
    if (run) {
      conn.Serve();
      // A lingering close, so that the client still gets the last response: closing a socket
      // with unread input makes the kernel send a reset, and a reset makes the client's kernel
      // drop response bytes its program has not read yet, so a client still sending a body
      // the server refused would see a broken connection instead of the answer. So: send our
      // FIN, drop what the client still sends until it closes too or a bound is reached, and
      // only then close. The connection stays listed meanwhile, so that Shutdown and Close
      // end the wait at once.
      sock::Shutdown(fd, sock::Direction::kWrite);
      bool stopping = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        stopping = shutting_down_;
      }
      if (!stopping) {
        detail::DropInputUntilClientCloses(fd, options_.Linger);
      }
      std::lock_guard<std::mutex> lock(mu_);
      conns_.erase(id);
      cv_.notify_all();
    }
    sock::Close(fd);
  }
}

Error Server::Shutdown(const Context& ctx) {
  // Registered before the lock is taken: an ended context runs the callback at once.
  Context::Registration wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  shutting_down_ = true;
  if (listen_fd_ >= 0) {
    sock::StopListening(listen_fd_);
  }
  auto close_idle = [&] {
    for (auto& [id, conn] : conns_) {
      if (!conn->Active) {
        sock::Shutdown(conn->FD(), sock::Direction::kBoth);
      }
    }
  };
  close_idle();
  cv_.wait(lock, [&] {
    close_idle();  // connections that just finished a request
    return conns_.empty() || ctx.Done();
  });
  if (!conns_.empty()) {
    lock.unlock();
    JoinFinished();
    return ctx.Err();
  }
  // The last connections are closing their sockets; their threads end without waiting on
  // anyone.
  WaitThreads(lock, [&] { return ctx.Done(); });
  lock.unlock();
  JoinFinished();
  return {};
}

void Server::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutting_down_ = true;
    closed_ = true;
    if (listen_fd_ >= 0) {
      sock::StopListening(listen_fd_);
    }
    for (auto& [id, conn] : conns_) {
      sock::Shutdown(conn->FD(), sock::Direction::kBoth);
    }
    cv_.notify_all();
  }
  if (cancel_base_) {
    cancel_base_();
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    WaitThreads(lock, [] { return false; });
  }
  JoinFinished();
}

}  // namespace corvane::http
