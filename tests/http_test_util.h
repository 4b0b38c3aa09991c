#pragma once

// Small helpers for tests that talk to a live server: a raw TCP client with bounded waits,
// a runner for the curl command-line client, and a server started on a free loopback port.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/response.h"
#include "platform/http/server.h"
#include "platform/os.h"
#include "platform/subprocess.h"
#include "testing/fixture_os.h"
#include "testing/spawn.h"

namespace corvane::testing {

using namespace std::chrono_literals;

// Socket options a client sets before it connects.
struct ClientSocketOptions {
  // SO_RCVBUF: a small receive buffer fills after few bytes (zero: the system's).
  int ReceiveBuffer = 0;
  // TCP_MAXSEG: small segments keep the sender's buffer small too (zero: the system's).
  int MaxSegment = 0;
};

// A TCP client socket; every wait is bounded.
class RawConn {
 public:
  explicit RawConn(int port, ClientSocketOptions options = {}) {
    fd_ = ConnectTcp("127.0.0.1", port, options.ReceiveBuffer, options.MaxSegment);
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool OK() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) {
      CloseSocket(fd_);
      fd_ = -1;
    }
  }
  // Shuts the sending side only: the peer reads an end of input, this side can still read.
  void ShutdownWrite() { ShutdownSend(fd_); }
  // Closes with a reset instead of a FIN: a client that is gone for sure.
  void Reset() {
    if (fd_ >= 0) {
      ResetSocket(fd_);
      fd_ = -1;
    }
  }
  // False when the peer refused the bytes (connection closed).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      long n = SendSome(fd_, data.data(), data.size());
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until pred(received) holds, the peer closes, or timeout passes. Returns everything
  // received on this connection so far.
  const std::string& ReadUntil(const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(in_) && !eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        break;
      }
      if (!WaitReadable(fd_, static_cast<int>(left))) {
        continue;
      }
      char buf[16384];
      long n = RecvSome(fd_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return in_;
  }
  // Reads at most max bytes, waiting at most timeout for the first; returns how many came (0
  // at the end of input or when nothing came).
  std::size_t ReadSome(std::size_t max, std::chrono::milliseconds timeout = 5000ms) {
    if (eof_ || !WaitReadable(fd_, static_cast<int>(timeout.count()))) {
      return 0;
    }
    std::string buf(max, '\0');
    const long n = RecvSome(fd_, buf.data(), buf.size());
    if (n <= 0) {
      eof_ = true;
      return 0;
    }
    in_.append(buf.data(), static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  const std::string& ReadToEOF(std::chrono::milliseconds timeout = 5000ms) {
    return ReadUntil([](const std::string&) { return false; }, timeout);
  }
  const std::string& ReadContains(std::string_view needle,
                                  std::chrono::milliseconds timeout = 5000ms) {
    return ReadUntil([&](const std::string& s) { return s.find(needle) != std::string::npos; },
                     timeout);
  }
  bool SawEOF() const { return eof_; }
  std::string& Received() { return in_; }

 private:
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// Whether name is a program of this system on PATH (a Windows program on Windows: under Wine
// the host's curl is out of reach of RunProcess).
inline bool HaveLocalProgram(const std::string& name) {
  return subprocess::LookPath(name, os::Getenv("PATH")).has_value();
}

struct ProcessResult {
  int ExitCode = -1;
  std::string Out;
};

// Runs argv (never through a shell) with stdout captured; on_output sees the output as it
// arrives. The process is killed after timeout.
inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const std::function<void(const std::string&)>& on_output = {},
                                std::chrono::milliseconds timeout = 20000ms) {
  ProcessResult result;
  SpawnedChild child = SpawnCapturing(argv, 1);
  if (!child.Started()) {
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      child.Kill();
      break;
    }
    char buf[8192];
    long n = child.Read(buf, sizeof buf, static_cast<int>(left));
    if (n < 0) {
      continue;
    }
    if (n == 0) {
      break;
    }
    result.Out.append(buf, static_cast<std::size_t>(n));
    if (on_output) {
      on_output(result.Out);
    }
  }
  child.CloseOutput();
  result.ExitCode = child.Wait();
  return result;
}

// A server on 127.0.0.1 with a free port, serving on its own thread until destroyed.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions options = {}) {
    auto l = http::Listener::Listen("127.0.0.1:0");
    if (!l) {
      return;
    }
    port_ = l->Port();
    server_ = std::make_unique<http::Server>(std::move(handler), std::move(options));
    thread_ = std::thread([this, listener = std::move(*l)]() mutable {
      serve_err_ = server_->Serve(std::move(listener));
    });
  }
  ~TestServer() {
    if (server_) {
      server_->Close();
      thread_.join();
      server_.reset();
    }
  }
  int Port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  http::Server& Server() { return *server_; }

 private:
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  Error serve_err_;
};

}  // namespace corvane::testing

namespace corvane::testing {

// A response read off the wire by hand, for tests that need the exact bytes: a chunked body
// is decoded, and `complete` tells whether its final chunk (or its full length) arrived.
struct WireResponse {
  http::Response Resp;
  std::string Body;
  bool Complete = false;
};

inline WireResponse ParseWireResponse(const std::string& raw) {
  WireResponse out;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    return out;
  }
  std::string head = raw.substr(0, head_end);
  std::string rest = raw.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (status_line.size() >= 12) {
    out.Resp.StatusCode = std::stoi(status_line.substr(9, 3));
  }
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? head.size() : end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.erase(0, 1);
    }
    out.Resp.Header.Add(line.substr(0, colon), value);
  }
  if (out.Resp.Header.Get("Transfer-Encoding") == "chunked") {
    std::size_t p = 0;
    for (;;) {
      auto crlf = rest.find("\r\n", p);
      if (crlf == std::string::npos) {
        break;
      }
      std::size_t size = std::stoul(rest.substr(p, crlf - p), nullptr, 16);
      if (size == 0) {
        out.Complete = true;
        break;
      }
      if (crlf + 2 + size > rest.size()) {
        out.Body += rest.substr(crlf + 2);
        break;
      }
      out.Body += rest.substr(crlf + 2, size);
      p = crlf + 2 + size + 2;
    }
  } else if (out.Resp.Header.Has("Content-Length")) {
    std::size_t len = std::stoul(out.Resp.Header.Get("Content-Length"));
    out.Body = rest.substr(0, len);
    out.Complete = rest.size() >= len;
    out.Resp.ContentLength = static_cast<std::int64_t>(len);
  } else {
    out.Body = rest;
    out.Complete = true;
  }
  out.Resp.Body = std::make_unique<io::StringReader>(out.Body);
  return out;
}

// Sends one request on a fresh connection (Connection: close) and reads the whole answer.
inline WireResponse Exchange(int port, std::string_view method, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body = {}) {
  RawConn c(port);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
  }
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  c.Send(req);
  return ParseWireResponse(c.ReadToEOF(20000ms));
}

// corvane-devgateway run as a child process on a free port, stopped when destroyed.
class DevGateway {
 public:
  explicit DevGateway(std::vector<std::string> extra_args = {}) {
    std::string bin = std::string(CORVANE_BINARY_DIR) + "/corvane-devgateway";
    std::vector<std::string> argv = {bin, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_ = SpawnCapturing(std::move(argv), 1);
    if (!child_.Started()) {
      return;
    }
    // The first line is the base URL (ended by "\r\n" on Windows).
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (first_line_.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      char buf[256];
      long n = child_.Read(buf, sizeof buf, 100);
      if (n < 0) {
        continue;
      }
      if (n == 0) {
        output_ended_ = true;  // the gateway is ending by itself
        break;
      }
      first_line_.append(buf, static_cast<std::size_t>(n));
    }
    auto nl = first_line_.find('\n');
    base_url_ = first_line_.substr(0, nl);
    if (!base_url_.empty() && base_url_.back() == '\r') {
      base_url_.pop_back();
    }
    auto colon = base_url_.rfind(':');
    if (colon != std::string::npos) {
      port_ = std::atoi(base_url_.c_str() + colon + 1);
    }
  }
  ~DevGateway() { Stop(0); }
  DevGateway(const DevGateway&) = delete;
  DevGateway& operator=(const DevGateway&) = delete;

  // Sends signo (0: SIGTERM) and waits (bounded) for the exit status; -1 if it had to be
  // killed. On Windows SIGTERM reaches the gateway through its session-end window (spawn.h);
  // SIGINT is a Ctrl-Break, which under Wine does not reach a child without a console, so a
  // running gateway is killed at once for it, and for the destructor's stop (signo 0), which
  // would otherwise cost every test the gateway's own stop. A gateway that is ending by itself
  // is waited for everywhere.
  int Stop(int signo = SIGTERM) {
    if (!child_.Started() || stopped_) {
      return exit_status_;
    }
    stopped_ = true;
    const bool ask = !kWindows || signo == SIGTERM;
    if (ask || output_ended_) {
      if (ask) {
        child_.Signal(signo == 0 ? SIGTERM : signo);
      }
      for (int i = 0; i < 100; ++i) {
        if (auto status = child_.TryWait()) {
          exit_status_ = *status;
          child_.CloseOutput();
          return exit_status_;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    child_.Kill();
    child_.Wait();
    exit_status_ = -1;
    child_.CloseOutput();
    return exit_status_;
  }

  const std::string& BaseURL() const { return base_url_; }
  int Port() const { return port_; }

 private:
  SpawnedChild child_;
  bool stopped_ = false;
  bool output_ended_ = false;
  std::string first_line_;
  std::string base_url_;
  int port_ = 0;
  int exit_status_ = -1;
};

}  // namespace corvane::testing
