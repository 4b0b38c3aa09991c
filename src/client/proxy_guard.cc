// The proxy's front door: the guard every request passes, the local token, the choice of the
// upstream credential, the error replies and the routes that need no gateway.

#include <vector>

#include "client/proxy.h"
#include "platform/address.h"
#include "platform/jsonx.h"
#include "platform/logx/access.h"
#include "platform/text.h"

namespace corvane::client {
namespace {

constexpr std::string_view kMessagePrefix = "corvane proxy: ";

// Splits s at runs of white space (Unicode white space, as the SDKs' own parsers do).
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    text::Rune r = text::DecodeRune(s.substr(i));
    if (text::IsSpace(r.Value)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.Size;
  }
  if (start != std::string_view::npos) {
    out.push_back(s.substr(start));
  }
  return out;
}

bool IsServiceKey(std::string_view v) {
  return v.size() >= kServiceKeyPrefix.size() && v.starts_with(kServiceKeyPrefix);
}

// Whether the request's path is `known` as the route table reads paths: segment by segment,
// each decoded on its own. An escaped slash stays inside its segment, so "/v1%2Fmodels" is
// one segment and no route's path: it is an unknown route, not a known one with the wrong
// method.
bool IsPath(const http::Request& req, std::string_view known) {
  std::string_view raw = req.RawPath;
  std::string joined;
  while (!raw.empty() && raw.front() == '/') {
    raw.remove_prefix(1);
    const std::size_t slash = raw.find('/');
    auto segment = http::PathUnescape(raw.substr(0, slash));
    if (!segment || segment->find('/') != std::string::npos) {
      return false;
    }
    joined += '/';
    joined += *segment;
    raw = slash == std::string_view::npos ? std::string_view() : raw.substr(slash);
  }
  return raw.empty() && joined == known;
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // No early exit: every byte is looked at, whatever the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string OpenAIType(int status) {
  switch (status) {
    case 400:
    case 404:
    case 405:
    case 413:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 429:
      return "rate_limit_error";
    default:
      return "api_error";
  }
}

std::string AnthropicType(int status) {
  switch (status) {
    case 400:
    case 405:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return "api_error";
  }
}

std::string ErrorBody(ReplyStyle s, int status, std::string_view code, std::string_view message) {
  jsonx::Writer w;
  w.BeginObject(true);
  w.Key("error").BeginObject(true);
  if (s == kStyleMessages) {
    w.Key("message").String(message);
    w.Key("type").String(AnthropicType(status));
    w.EndObject();
    w.Key("type").String("error");
  } else {
    w.Key("code").String(code);
    w.Key("message").String(message);
    w.Key("param").Null();
    w.Key("type").String(OpenAIType(status));
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

void Proxy::ReplyError(http::ResponseWriter& w, ReplyStyle s, int status, std::string_view code,
                       std::string_view message) const {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(ErrorBody(s, status, code, std::string(kMessagePrefix) + std::string(message)));
}

bool Proxy::LocalAuthorized(const http::Request& req) const {
  const auto* auth = req.Header.Values("Authorization");
  const auto* keys = req.Header.Values("X-Api-Key");
  if ((auth != nullptr && auth->size() > 1) || (keys != nullptr && keys->size() > 1)) {
    return false;
  }
  std::optional<std::string_view> bearer;
  if (auth != nullptr) {
    auto fields = Fields(auth->front());
    if (fields.size() == 2 && text::EqualFoldASCII(fields[0], "Bearer")) {
      bearer = fields[1];
    }
  }
  std::optional<std::string_view> key;
  if (keys != nullptr && !keys->front().empty()) {
    key = keys->front();
  }
  if (bearer) {
    if (key && !ConstantTimeEqual(*bearer, *key)) {
      return false;
    }
    return ConstantTimeEqual(*bearer, opts_.LocalToken);
  }
  if (key) {
    return ConstantTimeEqual(*key, opts_.LocalToken);
  }
  return false;
}

Result<std::pair<std::string, std::string>> Proxy::Credentials(const http::Request& req,
                                                               ReplyStyle s) const {
  std::string bearer;
  const std::string auth_value = req.Header.Get("Authorization");
  std::string_view auth = text::TrimSpace(auth_value);
  if (auto sp = auth.find(' '); sp != std::string_view::npos) {
    if (text::EqualFoldASCII(auth.substr(0, sp), "Bearer")) {
      bearer = std::string(text::TrimSpace(auth.substr(sp + 1)));
    }
  }
  const std::string key(text::TrimSpace(req.Header.Get("X-Api-Key")));
  const bool bearer_ok = IsServiceKey(bearer);
  const bool key_ok = IsServiceKey(key);
  if (bearer_ok && key_ok && bearer != key) {
    return Fail(Error::New("Authorization and x-api-key carry different keys"));
  }
  if (bearer_ok) {
    return std::pair<std::string, std::string>("Authorization", "Bearer " + bearer);
  }
  if (key_ok) {
    return std::pair<std::string, std::string>("X-Api-Key", key);
  }
  if (c_ && c_->HasKey() && !opts_.AllowRemote) {
    if (s == kStyleMessages) {
      return std::pair<std::string, std::string>("X-Api-Key", c_->APIKey());
    }
    return std::pair<std::string, std::string>("Authorization", "Bearer " + c_->APIKey());
  }
  if (opts_.AllowRemote) {
    return Fail(Error::New("send your corvane API key (" + std::string(kServiceKeyPrefix) +
                           "...) as the SDK's API key"));
  }
  return Fail(Error::New("no corvane API key: set the SDK's API key to your " +
                         std::string(kServiceKeyPrefix) +
                         " key, or start the proxy with CORVANE_API_KEY"));
}

void Proxy::Reject(http::ResponseWriter& w, http::Request& req, ReplyStyle s, int status,
                   std::string_view code, std::string_view message,
                   std::string_view log_code) const {
  // Name the route the request aimed at, so the access log shows what was refused.
  if (req.Method != "CONNECT") {
    std::string pattern = mux_.Match(req);
    if (!pattern.empty() && pattern != "/") {
      req.Pattern = std::move(pattern);
    }
  }
  ReplyError(w, s, status, code, message);
  logx::SetErrorCode(w, log_code);
}

http::Handler Proxy::Guard(http::Handler next) const {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
    const ReplyStyle s = StyleFor(req.Path);
    // A Host without a port is all host, and then fails the port check.
    const netaddr::HostPort target =
        netaddr::SplitHostPort(req.Host).value_or(netaddr::HostPort{req.Host, {}});
    if (req.Method == "CONNECT" || req.AbsoluteForm) {
      Reject(w, req, s, 400, "proxy_request", "this is not a forward proxy", "proxy_request");
      return;
    }
    // A web page can make the browser send requests to loopback; the browser marks them.
    const std::string fetch_site = req.Header.Get("Sec-Fetch-Site");
    if (req.Header.Has("Origin") || (!fetch_site.empty() && fetch_site != "none")) {
      Reject(w, req, s, 403, "browser_request", "requests from web pages are refused",
             "browser_request");
      return;
    }
    // A foreign Host name means DNS rebinding or a misdirected client.
    if (!opts_.AllowRemote && !netaddr::IsLoopbackHostHeader(target.Host)) {
      Reject(w, req, s, 403, "host_not_allowed",
             "the Host header must be localhost, 127.0.0.1 or [::1]", "host_not_allowed");
      return;
    }
    if (!opts_.Port.empty() && target.Port != opts_.Port) {
      Reject(w, req, s, 403, "host_not_allowed", "the Host port must match the proxy listener",
             "host_not_allowed");
      return;
    }
    if (!opts_.LocalToken.empty() && !LocalAuthorized(req)) {
      const bool presented = req.Header.Has("Authorization") || req.Header.Has("X-Api-Key");
      Reject(w, req, s, 401, "invalid_api_key", "use the local token printed by corvane proxy",
             presented ? "local_token_invalid" : "local_token_missing");
      return;
    }
    next(w, req);
  };
}

void Proxy::Fallback(http::ResponseWriter& w, http::Request& req) const {
  req.Pattern.clear();
  const ReplyStyle s = StyleFor(req.Path);
  // A wrong method on the exact path of one of the APIs the tools speak is told so; a path
  // only a wildcard route takes ("/v1/models/abc") or a local route's is an unknown route.
  for (const ProxyRoute& route : ProxyRoutes()) {
    if (route.Upstream.empty() || !route.ExactPath() || !IsPath(req, route.Path)) {
      continue;
    }
    if (!req.Header.Get("Upgrade").empty()) {
      // A WebSocket client told 405 retries the handshake several times before it falls back
      // to plain HTTP; 426 tells it at once that this route only speaks plain HTTP.
      ReplyError(w, s, 426, "upgrade_required",
                 "this route does not upgrade connections; send the request over plain HTTP");
      return;
    }
    // The method text comes from the client: keep it printable in the reply.
    ReplyError(w, s, 405, "method_not_allowed",
               text::TerminalText(req.Method) + " is not allowed here");
    return;
  }
  ReplyError(w, s, 404, "route_not_found", UnknownRouteMessage());
}

}  // namespace corvane::client
