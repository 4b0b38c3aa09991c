// The one translation unit that sees Boost.Beast and Boost.Asio: the socket loop, request
// parsing and response serialisation. Everything else works with our own small types.
#include "platform/http/server.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <limits>
#include <optional>
#include <vector>

#include "platform/socket.h"
#include "platform/text.h"

namespace corvane::http {

const Error ErrAddressInUse = Error::New("address already in use");
const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

// Milliseconds for poll() until deadline: -1 without one, never negative otherwise.
int PollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) {
    return -1;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes. A hang-up or error counts as
// ready: the following recv/send reports it.
error_code WaitFd(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    sock::PollFd p{fd, events, 0};
    int timeout = PollTimeout(deadline);
    int rc = sock::Poll(std::span(&p, 1), timeout);
    if (rc > 0) {
      return {};
    }
    if (rc == 0) {
      if (deadline && Clock::now() >= *deadline) {
        return net::error::timed_out;
      }
      continue;
    }
    if (const int e = sock::LastError(); !sock::Interrupted(e)) {
      return error_code(e, boost::system::system_category());
    }
  }
}

// Waits until fd can take more bytes. Gives up with timed_out at the deadline, and also,
// setting *stalled, once no progress has been seen for `stall` (a zero stall never does):
// progress is the socket turning writable or the count of unacknowledged bytes dropping. The
// second counts because a socket turns writable only once a good share of its buffer is free,
// which a client reading slowly takes long to free although it keeps reading.
error_code WaitWritable(int fd, const std::optional<Clock::time_point>& deadline,
                        Clock::duration stall, bool* stalled) {
  if (stall <= Clock::duration::zero()) {
    return WaitFd(fd, sock::kOut, deadline);
  }
  // Looks at the acknowledged count a few times per stall period, so that a stall is told
  // within about one period of the last progress.
  const Clock::duration slice = std::max<Clock::duration>(stall / 8, std::chrono::milliseconds(10));
  Clock::time_point last_progress = Clock::now();
  std::optional<std::size_t> queued = sock::UnacknowledgedBytes(fd);
  for (;;) {
    Clock::time_point until = std::min(last_progress + stall, Clock::now() + slice);
    if (deadline) {
      until = std::min(until, *deadline);
    }
    error_code ec = WaitFd(fd, sock::kOut, until);
    if (ec != net::error::timed_out) {
      return ec;
    }
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      return ec;
    }
    const std::optional<std::size_t> left = sock::UnacknowledgedBytes(fd);
    if (left && queued && *left < *queued) {
      last_progress = now;
    }
    queued = left;
    if (now - last_progress >= stall) {
      *stalled = true;
      return ec;
    }
  }
}

// A connected socket as a Beast synchronous stream: every read and write waits with poll()
// and gives up at its deadline, so no peer can hold a thread longer than the limits allow.
// Does not own the descriptor.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void set_read_deadline(std::optional<Clock::time_point> d) { read_deadline_ = d; }
  void set_write_deadline(std::optional<Clock::time_point> d) { write_deadline_ = d; }
  // A write that makes no progress for this long fails with timed_out, shuts the socket in
  // both directions and marks the stream stalled (zero: never).
  void set_write_stall(Clock::duration stall) { write_stall_ = stall; }
  bool stalled() const { return stalled_; }
  int fd() const { return fd_; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) {
        continue;
      }
      // Reads first and waits only when nothing is there yet: most reads find their bytes
      // already in, and a poll before each would be a system call for nothing.
      for (;;) {
        long n = sock::Recv(fd_, b.data(), b.size());
        if (n > 0) {
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        const int e = sock::LastError();
        if (sock::Interrupted(e)) {
          continue;
        }
        if (!sock::WouldBlock(e)) {
          ec = error_code(e, boost::system::system_category());
          return 0;
        }
        ec = WaitFd(fd_, sock::kIn, read_deadline_);
        if (ec) {
          return 0;
        }
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    std::array<sock::ConstBuffer, 32> iov{};
    std::size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) {
        continue;
      }
      iov[count] = {b.data(), b.size()};
      ++count;
    }
    if (count == 0) {
      return 0;
    }
    // Writes first, as reads do: the socket's buffer usually has room.
    for (;;) {
      long n = sock::Send(fd_, std::span<const sock::ConstBuffer>(iov.data(), count));
      if (n >= 0) {
        return static_cast<std::size_t>(n);
      }
      const int e = sock::LastError();
      if (sock::Interrupted(e)) {
        continue;
      }
      if (!sock::WouldBlock(e)) {
        ec = error_code(e, boost::system::system_category());
        return 0;
      }
      ec = WaitWritable(fd_, write_deadline_, write_stall_, &stalled_);
      if (stalled_) {
        // The client stopped reading: end the connection for the handler too, whatever it
        // waits on now, so that it gives back what it holds.
        sock::Shutdown(fd_, sock::Direction::kBoth);
      }
      if (ec) {
        return 0;
      }
    }
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
  Clock::duration write_stall_{};
  bool stalled_ = false;
};

// Reads and drops what the client still sends on fd until it closes its sending side or
// resets the connection, and at most until it has sent limits.max_bytes, stayed silent for
// limits.idle or limits.max_time has passed, whichever comes first.
void DropInputUntilClientCloses(int fd, const ServerOptions::Linger& limits) {
  if (limits.max_time <= Clock::duration::zero()) {
    return;
  }
  const Clock::time_point end = Clock::now() + limits.max_time;
  const Clock::duration idle =
      limits.idle > Clock::duration::zero() ? limits.idle : limits.max_time;
  std::size_t dropped = 0;
  std::array<char, 65536> buf;
  while (dropped < limits.max_bytes) {
    if (WaitFd(fd, sock::kIn, std::min(end, Clock::now() + idle))) {
      return;  // silent for too long, out of time, or the socket failed
    }
    const long n = sock::Recv(fd, buf.data(), buf.size());
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
    } else if (const int e = n < 0 ? sock::LastError() : 0;
               n == 0 || (!sock::WouldBlock(e) && !sock::Interrupted(e))) {
      return;  // the client closed its side, or is gone
    }
  }
}

std::string ReasonPhrase(int status) {
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known != bhttp::status::unknown) {
    std::string_view reason = bhttp::obsolete_reason(known);
    if (!reason.empty() && reason != "<unknown-status>") {
      return std::string(reason);
    }
  }
  return fmt::format("status code {}", status);
}

// Header values must not smuggle line breaks into the header block.
std::string SafeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Listener

Result<Listener> Listener::Listen(std::string_view address) {
  std::string addr(address);
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail(Error::New(fmt::format("listen tcp {}: missing port in address", addr)));
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The service lookup would take a number past 65535 modulo 2^16 (65536 becomes port 0),
  // and so bind a port other than the one asked for: only decimal 0-65535.
  unsigned port_number = 0;
  const char* const port_end = port.data() + port.size();
  const auto [parsed_end, parse_err] = std::from_chars(port.data(), port_end, port_number);
  if (parse_err != std::errc() || parsed_end != port_end || port_number > 65535) {
    return Fail(Error::New(fmt::format("listen tcp {}: invalid port", addr)));
  }
  port = std::to_string(port_number);
  auto res = sock::Resolve(host, port, /*passive=*/true);
  if (!res || res->empty()) {
    return Fail(Error::New(
        fmt::format("listen tcp {}: {}", addr, res ? "no address" : res.error().Message())));
  }
  int fd = sock::OpenStream(res->front());
  if (fd == sock::kInvalid) {
    return Fail(Error::New(
        fmt::format("listen tcp {}: socket: {}", addr, sock::ErrorText(sock::LastError()))));
  }
  if (!sock::BindForListening(fd, res->front())) {
    int e = sock::LastError();
    sock::Close(fd);
    std::string text = fmt::format("listen tcp {}: bind: {}", addr, sock::ErrorText(e));
    if (sock::AddressInUse(e)) {
      return Fail(Error::Wrap(std::move(text), ErrAddressInUse));
    }
    return Fail(Error::New(std::move(text)));
  }
  if (!sock::Listen(fd, 128)) {
    int e = sock::LastError();
    sock::Close(fd);
    return Fail(Error::New(fmt::format("listen tcp {}: listen: {}", addr, sock::ErrorText(e))));
  }
  const sock::Address bound = sock::LocalAddress(fd);
  return Listener(fd, sock::FormatAddress(bound), sock::PortOf(bound));
}

Listener::Listener(Listener&& other) noexcept { *this = std::move(other); }

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) {
    sock::Close(fd_);
    fd_ = -1;
  }
}

int Listener::Release() { return std::exchange(fd_, -1); }

// ---------------------------------------------------------------------------------------
// Watcher: ends the context of a running request when its client hangs up.
//
// A hang-up is a reset or an error on the socket. The peer's FIN alone is not one: a client
// may shut its sending side after a complete request and still read the answer, and TCP
// cannot tell that apart from a client that closed its socket until we write to it. A client
// that closed for good is found at the first write of the answer, which draws a reset.

class Server::Watcher {
 public:
  Watcher() { thread_ = std::thread([this] { Loop(); }); }

  ~Watcher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }

  // Watches fd for the life of its connection; no request is armed yet. Wakes the watcher
  // once per connection, not once per request.
  std::uint64_t Add(int fd) {
    std::uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = ++next_;
      entries_.emplace(id, Entry{fd, nullptr, false});
    }
    Wake();
    return id;
  }

  // Makes a hang-up of the watched socket call on_hangup, until Disarm. When the socket has
  // already hung up, calls it at once. Only takes the lock: the set being polled is unchanged.
  void Arm(std::uint64_t id, std::function<void()> on_hangup) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end()) {
        return;
      }
      if (!it->second.hung_up) {
        it->second.on_hangup = std::move(on_hangup);
        return;
      }
    }
    on_hangup();
  }

  void Disarm(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second.on_hangup = nullptr;
    }
  }

  void Remove(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(id);
    // The poll in progress holds a reference to the socket, which would keep it open after
    // the connection closes it: make the watcher drop it now. A stale descriptor in the set
    // is otherwise harmless, its events are dropped because the id is gone.
    Wake();
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> on_hangup;  // empty between requests
    // Reported once, then left out of the poll set: a hung-up socket stays readable.
    bool hung_up;
  };

  void Wake() { waker_.Wake(); }

  void Loop() {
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
        fds.push_back({waker_.fd(), sock::kIn, 0});
        ids.push_back(0);
        for (const auto& [id, e] : entries_) {
          if (e.hung_up) {
            continue;
          }
          // No events asked: poll still reports POLLHUP and POLLERR.
          fds.push_back({e.fd, 0, 0});
          ids.push_back(id);
        }
      }
      // A bounded wait also copes with a wake-up pipe that could not be made.
      int rc = sock::Poll(fds, waker_.fd() != sock::kInvalid ? -1 : 100);
      if (rc < 0 && !sock::Interrupted(sock::LastError())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents & sock::kIn) {
        waker_.Drain();
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (sock::kHup | sock::kErr))) {
          continue;
        }
        std::function<void()> fire;
        {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = entries_.find(ids[i]);
          if (it == entries_.end()) {
            continue;
          }
          it->second.hung_up = true;
          fire = std::move(it->second.on_hangup);
          it->second.on_hangup = nullptr;
        }
        if (fire) {
          fire();
        }
      }
    }
  }

  std::mutex mu_;
  bool stop_ = false;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Entry> entries_;
  sock::Waker waker_;  // made before the thread starts, which polls it
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// One connection.

class Server::Conn {
 public:
  Conn(Server& srv, int fd, std::string remote)
      : srv_(srv), fd_(fd), stream_(fd), remote_(std::move(remote)) {
    stream_.set_write_stall(srv.options_.write_stall_timeout);
  }

  void Serve();
  int fd() const { return fd_; }

  // Guarded by the server's mutex.
  bool active = false;

 private:
  class Body;
  class Writer;
  friend class Body;
  friend class Writer;

  bool WaitForRequest(bool first, Clock::time_point accepted);
  bool ServeOne(Clock::time_point start);
  bool ReadHeader();
  bool CheckFraming();
  void WriteSimple(int status, std::string_view body);
  Error ParseTarget(Request& req);

  Server& srv_;
  int fd_;
  SocketStream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::optional<Clock::time_point> body_deadline_;
  bool expect_continue_ = false;
  bool close_ = false;
  // True while every answer on this connection has been a refusal (4xx): such a connection
  // gets the short idle limit between requests.
  bool only_refused_ = true;
  // This connection's entry in the server's hang-up watcher, for as long as Serve runs.
  std::uint64_t watch_id_ = 0;
};

// The request body, pulled from the connection as the handler reads.
class Server::Conn::Body : public io::Reader {
 public:
  explicit Body(Conn& c) : c_(c) {}

  io::ReadResult Read(std::span<char> buf) override {
    if (err_) {
      return {0, err_};
    }
    auto& p = *c_.parser_;
    if (p.is_done()) {
      return {0, io::ErrEOF};
    }
    if (buf.empty()) {
      return {};
    }
    if (c_.expect_continue_) {
      c_.expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      net::write(c_.stream_, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        err_ = Error::New("http: request body: " + ec.message());
        return {0, err_};
      }
    }
    c_.stream_.set_read_deadline(c_.body_deadline_);
    for (;;) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      p.get().body().more = true;
      error_code ec;
      try {
        bhttp::read_some(c_.stream_, c_.buffer_, p, ec);
      } catch (const std::exception& e) {
        err_ = Error::New(std::string("http: request body: ") + e.what());
        return {0, err_};
      }
      std::size_t n = buf.size() - p.get().body().size;
      if (ec == bhttp::error::need_buffer) {
        ec = {};
      }
      if (ec) {
        if (ec == net::error::timed_out) {
          err_ = Error::New("http: request body read timed out");
        } else if (ec == net::error::eof || ec == bhttp::error::partial_message ||
                   ec == bhttp::error::end_of_stream) {
          err_ = io::ErrUnexpectedEOF;
        } else {
          err_ = Error::New("http: request body: " + ec.message());
        }
        return {n, n > 0 ? Error() : err_};
      }
      if (n > 0) {
        return {n, {}};
      }
      if (p.is_done()) {
        return {0, io::ErrEOF};
      }
    }
  }

 private:
  Conn& c_;
  Error err_;
};

class Server::Conn::Writer : public ResponseWriter {
 public:
  Writer(Conn& c, bool head, bool http10, bool client_close)
      : c_(c), head_(head), http10_(http10), client_close_(client_close) {}

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_header_ || status_ != 0) {
      return;
    }
    if (status < 100 || status > 999) {
      c_.srv_.Log(fmt::format("http: invalid status code {}", status));
      return;
    }
    if (status < 200) {
      // Informational answers are not sent; the final status follows.
      return;
    }
    status_ = status;
  }

  Error Write(std::string_view data) override {
    if (failed_) {
      return failed_;
    }
    if (!wrote_header_) {
      if (Error err = SendHeader(false)) {
        return err;
      }
    }
    if (data.empty() || !body_allowed_) {
      return SendPendingHeader();
    }
    if (declared_ >= 0) {
      std::int64_t room = declared_ - written_;
      if (static_cast<std::int64_t>(data.size()) > room) {
        (void)SendPendingHeader();
        return ErrContentLength;
      }
    }
    // The header block, when still pending, leaves with the first piece of the body: one
    // system call and one segment instead of two for the usual small answer.
    error_code ec;
    const net::const_buffer head(pending_header_.data(), pending_header_.size());
    const net::const_buffer piece(data.data(), data.size());
    if (chunked_) {
      net::write(c_.stream_, beast::buffers_cat(head, bhttp::make_chunk(piece)), ec);
    } else {
      net::write(c_.stream_, beast::buffers_cat(head, piece), ec);
    }
    pending_header_.clear();
    if (ec) {
      return Broken(ec);
    }
    written_ += static_cast<std::int64_t>(data.size());
    return {};
  }

  Error Flush() override {
    if (failed_) {
      return failed_;
    }
    if (!wrote_header_) {
      if (Error err = SendHeader(false)) {
        return err;
      }
    }
    // Only a header block can wait here: every Write goes to the socket at once.
    return SendPendingHeader();
  }

  void Abort() override {
    if (!aborted_) {
      aborted_ = true;
      failed_ = ErrConnectionClosed;
      sock::Shutdown(c_.fd_, sock::Direction::kBoth);
    }
  }

  // The connection ends with this response, so what the client still sends (the rest of a
  // request body, or nothing) is read and dropped. A server that is closing shuts the
  // socket, which ends the wait at once.
  void AbortWhenRead(std::chrono::milliseconds grace) override {
    if (!failed_ && wrote_header_ && !SendPendingHeader()) {  // an abort sets failed_
      // The lingering close's byte bound, over the whole grace: a client reading the last
      // bytes sends nothing meanwhile, and is not cut for being quiet.
      ServerOptions::Linger wait = c_.srv_.options_.linger;
      wait.max_time = wait.idle = grace;
      DropInputUntilClientCloses(c_.fd_, wait);
    }
    Abort();
  }

  // Completes the response after the handler returned. False when the connection cannot
  // carry another request.
  bool Finish() {
    if (aborted_ || failed_) {
      return false;
    }
    if (!wrote_header_ && SendHeader(true)) {
      return false;
    }
    if (SendPendingHeader()) {
      return false;
    }
    if (chunked_) {
      error_code ec;
      net::write(c_.stream_, bhttp::make_chunk_last(), ec);
      if (ec) {
        return false;
      }
    }
    if (body_allowed_ && declared_ >= 0 && written_ < declared_) {
      // The client waits for bytes that will never come: only closing ends its wait.
      return false;
    }
    return !close_;
  }

 private:
  Error Broken(const error_code& ec) {
    failed_ = Error::Wrap("http: connection closed: " + ec.message(), ErrConnectionClosed);
    return failed_;
  }

  // Writes the header block that SendHeader prepared, if it has not gone out yet.
  Error SendPendingHeader() {
    if (pending_header_.empty()) {
      return {};
    }
    error_code ec;
    net::write(c_.stream_, net::buffer(pending_header_.data(), pending_header_.size()), ec);
    pending_header_.clear();
    if (ec) {
      return Broken(ec);
    }
    return {};
  }

  // Fixes the status line and header block and prepares their bytes in pending_header_; they
  // go out with the first body bytes, a Flush or the end of the response.
  Error SendHeader(bool finishing) {
    wrote_header_ = true;
    int status = status_ == 0 ? 200 : status_;
    body_allowed_ = !(head_ || status == 204 || status == 304);
    header_.Del("Transfer-Encoding");
    std::string cl = header_.Get("Content-Length");
    if (header_.Has("Content-Length")) {
      std::int64_t v = -1;
      if (!cl.empty() && cl.size() < 19 &&
          cl.find_first_not_of("0123456789") == std::string::npos) {
        v = std::stoll(cl);
      }
      if (v < 0) {
        c_.srv_.Log("http: invalid Content-Length " + text::Quote(cl) + " dropped");
        header_.Del("Content-Length");
      } else {
        declared_ = v;
      }
    }
    if (status == 204 || status == 304) {
      header_.Del("Content-Length");
      declared_ = -1;
    }
    if (text::EqualFoldASCII(header_.Get("Connection"), "close") || client_close_ ||
        c_.srv_.Stopping()) {
      close_ = true;
    }
    // A body the handler left unread stands between us and the next request.
    if (!c_.parser_->is_done()) {
      close_ = true;
    }
    if (declared_ < 0 && body_allowed_) {
      if (finishing) {
        header_.Set("Content-Length", "0");
        declared_ = 0;
      } else if (http10_) {
        close_ = true;  // the end of the connection marks the end of the body
      } else {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      }
    }
    if (close_) {
      header_.Set("Connection", "close");
    } else if (http10_) {
      header_.Set("Connection", "keep-alive");
    }
    if (status < 400 || status > 499) {
      c_.only_refused_ = false;
    }
    bhttp::response<bhttp::empty_body> res;
    try {
      res.version(http10_ ? 10 : 11);
      res.result(static_cast<unsigned>(status));
      res.reason(ReasonPhrase(status));
      for (const auto& [name, values] : header_.Entries()) {
        if (!ValidHeaderName(name)) {
          continue;
        }
        for (const std::string& v : values) {
          res.insert(name, SafeHeaderValue(v));
        }
      }
    } catch (const std::exception& e) {
      // Nothing has been sent: the client sees the connection close without an answer,
      // which is better than an answer that lacks one of its headers.
      c_.srv_.Log(fmt::format("http: response header not sent: {}", e.what()));
      failed_ = Error::Wrap(std::string("http: response header not sent: ") + e.what(),
                            ErrConnectionClosed);
      return failed_;
    }
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    sr.split(true);
    error_code ec;
    while (!ec && !sr.is_header_done()) {
      std::size_t taken = 0;
      sr.next(ec, [&](error_code&, const auto& buffers) {
        for (net::const_buffer b : beast::buffers_range_ref(buffers)) {
          pending_header_.append(static_cast<const char*>(b.data()), b.size());
          taken += b.size();
        }
      });
      sr.consume(taken);
    }
    if (ec) {
      pending_header_.clear();
      return Broken(ec);
    }
    return {};
  }

  Conn& c_;
  bool head_;
  bool http10_;
  bool client_close_;
  http::Header header_;
  int status_ = 0;
  bool wrote_header_ = false;
  // The prepared header block until it is written (see SendHeader).
  std::string pending_header_;
  bool body_allowed_ = true;
  bool chunked_ = false;
  bool close_ = false;
  bool aborted_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  Error failed_;
};

void Server::Conn::WriteSimple(int status, std::string_view body) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonPhrase(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(body);
  res.prepare_payload();
  stream_.set_write_deadline(Clock::now() + std::chrono::seconds(5));
  error_code ec;
  bhttp::write(stream_, res, ec);
  stream_.set_write_deadline(std::nullopt);
}

Error Server::Conn::ParseTarget(Request& req) {
  const std::string& t = req.target;
  std::string_view raw;
  if (!t.empty() && t.front() == '/') {
    raw = t;
  } else if (t == "*") {
    req.raw_path = req.path = "*";
    return {};
  } else if (req.method == "CONNECT") {
    // Authority form: the target names host and port only.
    req.host = t;
    req.raw_path.clear();
    req.path.clear();
    return {};
  } else {
    auto url = boost::urls::parse_absolute_uri(t);
    if (!url || !url->has_authority()) {
      return Error::New("malformed request target");
    }
    req.absolute_form = true;
    req.host = std::string(url->encoded_host_and_port());
    std::string path(url->encoded_path());
    req.raw_path = path.empty() ? "/" : path;
    req.query = url->has_query() ? std::string(url->encoded_query()) : "";
    auto decoded = PathUnescape(req.raw_path);
    if (!decoded) {
      return decoded.error();
    }
    req.path = std::move(*decoded);
    return {};
  }
  auto q = raw.find('?');
  req.raw_path = std::string(raw.substr(0, q));
  req.query = q == std::string_view::npos ? "" : std::string(raw.substr(q + 1));
  auto decoded = PathUnescape(req.raw_path);
  if (!decoded) {
    return decoded.error();
  }
  req.path = std::move(*decoded);
  return {};
}

bool Server::Conn::WaitForRequest(bool first, Clock::time_point accepted) {
  if (buffer_.size() > 0) {
    return true;  // a pipelined request is already here
  }
  const ServerOptions& o = srv_.options_;
  std::optional<Clock::time_point> deadline;
  if (first) {
    auto limit = o.read_header_timeout.count() > 0 ? o.read_header_timeout : o.read_timeout;
    if (limit.count() > 0) {
      deadline = accepted + limit;
    }
  } else {
    auto limit = o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout;
    if (only_refused_ && o.refused_idle_timeout.count() > 0 &&
        (limit.count() == 0 || o.refused_idle_timeout < limit)) {
      limit = o.refused_idle_timeout;
    }
    if (limit.count() > 0) {
      deadline = Clock::now() + limit;
    }
  }
  return !WaitFd(fd_, sock::kIn, deadline);
}

bool Server::Conn::ServeOne(Clock::time_point start) {
  const ServerOptions& o = srv_.options_;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(o.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());

  std::optional<Clock::time_point> header_deadline;
  if (o.read_header_timeout.count() > 0) {
    header_deadline = start + o.read_header_timeout;
  } else if (o.read_timeout.count() > 0) {
    header_deadline = start + o.read_timeout;
  }
  body_deadline_.reset();
  if (o.read_timeout.count() > 0) {
    body_deadline_ = start + o.read_timeout;
  }
  stream_.set_read_deadline(header_deadline);
  if (!ReadHeader() || !CheckFraming()) {
    return false;
  }

  auto& msg = parser_->get();
  Request req(std::string(msg.method_string()), std::string(msg.target()));
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remote_addr = remote_;
  int hosts = 0;
  for (const auto& field : msg) {
    std::string name(field.name_string());
    if (text::EqualFoldASCII(name, "Host")) {
      ++hosts;
    }
    req.header.Add(name, std::string(field.value()));
  }
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) {
    WriteSimple(400, hosts > 1 ? "400 Bad Request: too many Host headers"
                               : "400 Bad Request: missing required Host header");
    return false;
  }
  req.host = req.header.Get("Host");
  if (Error err = ParseTarget(req)) {
    WriteSimple(400, "400 Bad Request: " + err.Message());
    return false;
  }
  if (parser_->chunked()) {
    req.content_length = -1;
  } else if (auto len = parser_->content_length()) {
    req.content_length = static_cast<std::int64_t>(*len);
  }
  expect_continue_ = msg.version() >= 11 &&
                     text::EqualFoldASCII(req.header.Get("Expect"), "100-continue") &&
                     !parser_->is_done();
  req.SetBody(std::make_unique<Body>(*this));

  auto [ctx, cancel] = WithCancel(srv_.base_ctx_);
  ScopeGuard release(cancel);
  req.set_context(ctx);
  Writer w(*this, req.method == "HEAD", msg.version() == 10, !msg.keep_alive());
  {
    srv_.watcher_->Arm(watch_id_, cancel);
    ScopeGuard unwatch([&] { srv_.watcher_->Disarm(watch_id_); });
    try {
      srv_.handler_(w, req);
    } catch (const std::exception& e) {
      srv_.Log(fmt::format("http: handler for {} failed: {}", req.method, e.what()));
      w.Abort();
    } catch (...) {
      srv_.Log("http: handler failed");
      w.Abort();
    }
  }
  // A handler whose request ended under it (the client hung up, or the server was closed)
  // may return without having answered. Completing its response would show the client a
  // 200 with an empty body, or a final chunk after a cut stream: neither is true.
  bool keep = false;
  if (ctx.Done()) {
    w.Abort();
  } else {
    keep = w.Finish();
  }
  return keep && parser_->is_done();
}

// Reads the request line and header block into parser_. False when the connection must end
// (any answer has then been sent).
bool Server::Conn::ReadHeader() {
  error_code ec;
  try {
    bhttp::read_header(stream_, buffer_, *parser_, ec);
  } catch (const std::length_error&) {
    // Beast stores a field's name and value in at most 64 KiB each and throws beyond that,
    // whatever the limit on the whole block.
    WriteSimple(431, "431 Request Header Fields Too Large");
    return false;
  } catch (const std::exception&) {
    WriteSimple(400, "400 Bad Request");
    return false;
  }
  if (!ec) {
    return true;
  }
  if (ec == bhttp::error::header_limit) {
    WriteSimple(431, "431 Request Header Fields Too Large");
  } else if (ec == net::error::timed_out || ec == net::error::eof ||
             ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
             ec.category() == boost::system::system_category()) {
    // Slow, silent or gone: nothing useful can be said.
  } else {
    WriteSimple(400, "400 Bad Request");
  }
  return false;
}

// The body's framing must be beyond doubt (RFC 9112 section 6): a Transfer-Encoding whose
// final coding is not chunked leaves the body's length unknown, and reading it as an empty
// body would serve the body as the next request. Only a lone "chunked" is understood.
bool Server::Conn::CheckFraming() {
  const auto& msg = parser_->get();
  std::vector<std::string> codings;
  bool present = false;
  for (const auto& field : msg) {
    if (!text::EqualFoldASCII(field.name_string(), "Transfer-Encoding")) {
      continue;
    }
    present = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
        item.remove_prefix(1);
      }
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
        item.remove_suffix(1);
      }
      if (!item.empty()) {
        codings.emplace_back(item);
      }
    }
  }
  if (!present) {
    return true;
  }
  if (msg.version() < 11) {
    WriteSimple(400, "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request");
    return false;
  }
  if (codings.empty() || !text::EqualFoldASCII(codings.back(), "chunked")) {
    WriteSimple(400, "400 Bad Request: the final transfer coding must be chunked");
    return false;
  }
  if (codings.size() > 1) {
    WriteSimple(501, "501 Not Implemented: unsupported transfer coding");
    return false;
  }
  if (!parser_->chunked()) {
    WriteSimple(400, "400 Bad Request: invalid Transfer-Encoding");
    return false;
  }
  return true;
}

void Server::Conn::Serve() {
  sock::SetNoDelay(fd_);
  watch_id_ = srv_.watcher_->Add(fd_);
  ScopeGuard unwatch([&] { srv_.watcher_->Remove(watch_id_); });
  Clock::time_point accepted = Clock::now();
  bool first = true;
  for (;;) {
    if (!WaitForRequest(first, accepted)) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(srv_.mu_);
      if (srv_.shutting_down_) {
        return;
      }
      active = true;
    }
    Clock::time_point start = first ? accepted : Clock::now();
    first = false;
    bool keep = ServeOne(start);
    if (stream_.stalled()) {
      // Said once: the connection ends here.
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(srv_.options_.write_stall_timeout)
              .count();
      srv_.Log(
          fmt::format("http: the client{}{} took no answer bytes for {}; connection closed",
                      remote_.empty() ? "" : " at ", remote_,
                      ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms)));
      keep = false;
    }
    {
      std::lock_guard<std::mutex> lock(srv_.mu_);
      active = false;
      srv_.cv_.notify_all();
      if (!keep || srv_.shutting_down_) {
        return;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Server

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      watcher_(std::make_unique<Watcher>()) {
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
  if (options_.error_log) {
    options_.error_log(message);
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
    if (options_.max_connections > 0) {
      // At the cap the next connection stays in the listener's queue until one ends.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return shutting_down_ || threads_.size() < options_.max_connections; });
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
        DropInputUntilClientCloses(fd, options_.linger);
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
      if (!conn->active) {
        sock::Shutdown(conn->fd(), sock::Direction::kBoth);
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
      sock::Shutdown(conn->fd(), sock::Direction::kBoth);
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
