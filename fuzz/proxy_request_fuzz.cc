// Fuzzes the local proxy's handling of what a tool sends: the guard's reading of Host and
// credential headers, the route table, model ids, and the sealed routes' reading of request
// bodies (in pieces, cut by a read error, or endless) up to their limits and the seal.
//
// Input: one mode byte, then a request written as text: "METHOD TARGET\n", header lines
// "Name: value\n", an empty line, and the body (the rest). Framing is the server's business
// and is not under test here. Mode bits: 0-2 the size of body reads, 3 a read error after the
// body, 4 endless zero bytes after the body, 5 the local token added as X-Api-Key, 6 a body
// of unknown length, 7 the access log switched on.
//
// The upstream is a closed loopback port, so every request that passes the proxy's own
// checks ends in its "gateway could not be reached" reply and nothing leaves the machine.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/proxy.h"
#include "fuzz_support.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/jsonx.h"
#include "platform/text.h"
#include "security/envelope/key_info.h"
#include "security/envelope/receiver.h"

namespace {

using namespace corvane;

const std::string kToken(64, 't');

// Hands out the body in pieces, then fails, ends, or goes on with zero bytes for ever.
class BodyReader : public io::Reader {
 public:
  BodyReader(std::string data, std::size_t piece, bool fail, bool endless)
      : inner_(std::move(data), piece), fail_(fail), endless_(endless) {}
  io::ReadResult Read(std::span<char> buf) override {
    io::ReadResult r = inner_.Read(buf);
    if (!Is(r.Err, io::ErrEOF)) {
      return r;
    }
    if (fail_) {
      return {0, io::ErrUnexpectedEOF};
    }
    if (endless_) {
      std::fill(buf.begin(), buf.end(), '\0');
      return {buf.size(), {}};
    }
    return r;
  }

 private:
  fuzz::PieceReader inner_;
  bool fail_;
  bool endless_;
};

class Discard : public io::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

struct Fixture {
  std::shared_ptr<client::Proxy> Quiet;
  std::shared_ptr<client::Proxy> Logged;
};

const Fixture& Proxies() {
  static Fixture* f = [] {
    auto none = [](std::string_view) { return std::string(); };
    auto hc = netx::HTTP("", none);
    auto api = client::New("http://127.0.0.1:1/v1", "crv_fuzz", "/nonexistent", *hc, "", none, "");
    auto receiver = envelope::Receiver::FromSeed(std::string(32, 's'));
    auto info = envelope::ParseKeyInfo(receiver->KeyInfoJSON());
    auto sealer = envelope::NewSealer(*info);
    if (!hc || !api || !sealer) {
      __builtin_trap();
    }
    auto* out = new Fixture;
    client::ProxyOptions o;
    o.LocalToken = kToken;
    o.Port = "8787";
    out->Quiet = client::NewProxy(*api, *sealer, o);
    static Discard discard;
    o.Log = std::make_shared<logx::Logger>(discard);
    out->Logged = client::NewProxy(*api, *sealer, o);
    // The sealer's encapsulation maker is a thread that uses OpenSSL, which cleans up at exit:
    // the proxies end first (handlers registered later run earlier), so the maker is stopped
    // and joined before that, not left running into freed library state.
    std::atexit([] { delete f; });
    return out;
  }();
  return *f;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    if (r.Value == text::kReplacement && r.Size == 1) {
      return false;
    }
    s.remove_prefix(r.Size);
  }
  return true;
}

// Whether the target names a model id the proxy must never send upstream: one with a dot
// segment (also escaped, also split by an escaped slash) or one that is not UTF-8.
bool HostileModelId(std::string_view raw_path) {
  constexpr std::string_view kPrefix = "/v1/models/";
  if (!raw_path.starts_with(kPrefix)) {
    return false;
  }
  auto id = http::PathUnescape(raw_path.substr(kPrefix.size()));
  if (!id) {
    return false;
  }
  if (!ValidUTF8(*id)) {
    return true;
  }
  std::string_view rest = *id;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") {
      return true;
    }
    if (slash == std::string_view::npos) {
      return false;
    }
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto line_end = in.find('\n');
  if (line_end == std::string_view::npos) {
    return 0;
  }
  std::string_view line = in.substr(0, line_end);
  in.remove_prefix(line_end + 1);
  auto space = line.find(' ');
  if (space == std::string_view::npos || space == 0) {
    return 0;
  }
  http::Request req(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
  // The server refuses a target it cannot decode before any handler runs.
  if (!http::PathUnescape(req.RawPath)) {
    return 0;
  }
  // What the server marks: a target in absolute form is forward-proxy use.
  req.AbsoluteForm = !req.Target.starts_with('/') && req.Target.find("://") != std::string::npos;
  req.Host = "127.0.0.1:8787";
  for (;;) {
    line_end = in.find('\n');
    if (line_end == std::string_view::npos) {
      line_end = in.size();
    }
    line = in.substr(0, line_end);
    in.remove_prefix(std::min(in.size(), line_end + 1));
    if (line.empty()) {
      break;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      continue;
    }
    std::string name(line.substr(0, colon));
    std::string value(text::TrimSpace(line.substr(colon + 1)));
    if (http::CanonicalHeaderKey(name) == "Host") {
      req.Host = value;
    }
    req.Header.Add(name, std::move(value));
  }
  if (mode & 0x20) {
    req.Header.Add("X-Api-Key", kToken);
  }
  static constexpr std::size_t kPieces[] = {1, 3, 7, 64, 511, 4096, 65536, 1 << 20};
  req.ContentLength = (mode & 0x40) ? -1 : static_cast<std::int64_t>(in.size());
  req.SetBody(
      std::make_unique<BodyReader>(std::string(in), kPieces[mode & 7], mode & 0x08, mode & 0x10));

  const std::string raw_path = req.RawPath;
  const Fixture& f = Proxies();
  http::ResponseRecorder rec;
  ((mode & 0x80) ? *f.Logged : *f.Quiet).ServeHTTP(rec, req);

  // Every request gets a complete reply: never nothing, never an aborted one (no stream can
  // start without a gateway).
  if (rec.Status() < 100 || rec.Status() > 599 || rec.Aborted()) {
    __builtin_trap();
  }
  // Error replies are the proxy's JSON bodies, which the SDKs parse.
  if (rec.Status() >= 400 && req.Method != "HEAD") {
    auto members = jsonx::Members(rec.Body());
    if (!members || jsonx::Find(*members, "error").empty()) {
      __builtin_trap();
    }
  }
  // A model id that would leave its path segment, or names nothing, never goes upstream with
  // the proxy's key: the unreachable gateway would show as 502.
  if (HostileModelId(raw_path) && rec.Status() == 502) {
    __builtin_trap();
  }
  return 0;
}
