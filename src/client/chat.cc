#include "client/chat.h"

#include <algorithm>

#include "client/api_error.h"
#include "client/client.h"
#include "client/sealed_post.h"
#include "platform/http/header.h"
#include "platform/jsonx.h"
#include "security/envelope/opener.h"
#include "security/envelope/wire.h"

namespace corvane::client {

const Error ErrNegativeMaxTokens = Error::New("max_tokens must be positive");
const Error ErrNoModel = Error::New("no model given");

namespace {

// Passes every write on to w and remembers how many bytes went out and the last of them, so
// that an answer without a final line end can be closed with a newline without holding any
// of it.
class TrackWriter : public io::Writer {
 public:
  explicit TrackWriter(io::Writer& w) : w_(w) {}

  Error Write(std::string_view data) override {
    Error err = w_.Write(data);
    // io::Writer writes all of data or fails; a failed write counts as nothing written.
    if (!err && !data.empty()) {
      n_ += data.size();
      last_ = data.back();
    }
    return err;
  }
  std::size_t Written() const { return n_; }
  char LastByte() const { return last_; }

 private:
  io::Writer& w_;
  std::size_t n_ = 0;
  char last_ = 0;
};

// Reads up to max bytes, keeping what arrived before a read error.
std::string ReadPrefix(io::Reader& r, std::size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    const std::size_t want = std::min(sizeof buf, max - out.size());
    io::ReadResult res = r.Read(std::span<char>(buf, want));
    out.append(buf, res.N);
    if (res.Err) {
      break;
    }
  }
  return out;
}

// Reads and drops what follows the answer's end until the body ends. Only errors matter: a
// sealed stream reports an event after its last one, or a cut before it, here.
Error ReadToSealedEnd(io::Reader& body) {
  char buf[4096];
  for (;;) {
    io::ReadResult res = body.Read(std::span<char>(buf, sizeof buf));
    if (res.Err) {
      return Is(res.Err, io::ErrEOF) ? Error() : res.Err;
    }
  }
}

}  // namespace

Result<std::string> ChatBody(std::int64_t max_tokens, std::string_view model,
                             std::string_view prompt, std::string_view system, bool stream,
                             std::span<const Message> turns) {
  if (max_tokens < 0) {
    return Fail(ErrNegativeMaxTokens);
  }
  if (model.empty()) {
    return Fail(ErrNoModel);
  }
  jsonx::Writer w;
  w.BeginObject();
  if (max_tokens != 0) {
    w.Key("max_tokens").Int(max_tokens);
  }
  w.Key("model").String(model);
  w.Key("messages").BeginArray();
  auto message = [&w](std::string_view role, std::string_view content) {
    w.BeginObject().Key("role").String(role).Key("content").String(content).EndObject();
  };
  if (!system.empty()) {
    message("system", system);
  }
  for (const Message& m : turns) {
    message(m.Role, m.Content);
  }
  message("user", prompt);
  w.EndArray();
  if (stream) {
    w.Key("stream").Bool(true);
  }
  w.EndObject();
  return w.Take();
}

Result<http::Response> Post(const Client& api, const Context& ctx, std::string_view path,
                            std::string_view body, const envelope::Sealer* sealer) {
  if (sealer == nullptr) {
    return api.HTTPClient().Do(ctx, api.NewRequest("POST", path, body));
  }
  auto resp =
      ExchangeSealed(*sealer, ctx, api.HTTPClient(), api.BaseURL(), api.APIKey(), path, body);
  if (!resp) {
    // The gateway answered without a seal (a bad key, a rate limit, a key id it dropped): its
    // words are unauthenticated, and the error says so.
    if (const auto* unsealed = As<envelope::UnsealedError>(resp.error())) {
      APIError e;
      e.StatusCode = unsealed->StatusCode;
      e.Type = unsealed->Type;
      e.Code = unsealed->Code;
      e.Message = unsealed->Message;
      e.Unsealed = true;
      return Fail(Error::From(std::move(e)));
    }
    return Fail(resp.error());
  }
  return std::move(*resp);
}

Error Chat(const Client& api, const Context& ctx, io::Writer& out, std::int64_t max_tokens,
           std::string_view model, std::string_view prompt, std::string_view system, bool stream,
           const envelope::Sealer* sealer, std::span<const Message> turns) {
  auto body = ChatBody(max_tokens, model, prompt, system, stream, turns);
  if (!body) {
    return body.error();
  }
  auto resp = Post(api, ctx, kChatPath, *body, sealer);
  if (!resp) {
    return resp.error();
  }
  // The body is closed with the response on every path from here.
  if (resp->StatusCode / 100 != 2) {
    return APIErrorOf(resp->StatusCode, ReadPrefix(*resp->Body, kMaxChatErrorBody));
  }
  TrackWriter tracked(out);
  // The reply decides how it is read, not the stream flag that was sent.
  const bool events =
      http::MediaType(resp->Header.Get("Content-Type")) == envelope::kEventStreamMediaType;
  Error err = events ? ReadChatStream(*resp->Body, tracked) : ReadChatReply(*resp->Body, tracked);
  if (!err && events && sealer != nullptr) {
    // "[DONE]" ends the answer, but only the sealed stream's own end proves nothing was cut
    // or appended: read on to it, as the proxy does, so both judge one stream alike.
    err = ReadToSealedEnd(*resp->Body);
  }
  if (tracked.Written() > 0 && tracked.LastByte() != '\n') {
    // Not counted: the answer's own text is what the tracker measures.
    (void)out.Write("\n");
  }
  return err;
}

}  // namespace corvane::client
