#include "client/sealed_post.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <string>

#include "security/envelope/wire.h"

namespace corvane::client {
namespace {

const Error ErrBadRoute =
    Error::New("envelope: path must look like \"/chat/completions\" (no query)");
const Error ErrBadBase = Error::New("envelope: base URL must be an absolute http(s) URL");

}  // namespace

Result<SealedRequest> NewSealedRequest(const envelope::Sealer& sealer, std::string_view base_url,
                                       std::string_view route, envelope::SizeClass size,
                                       std::string_view body, const http::Header& extra) {
  if (route.empty() || route.front() != '/' ||
      route.find_first_of("?#") != std::string_view::npos) {
    return Fail(ErrBadRoute);
  }
  // A query or fragment of the base URL is dropped before the route is joined: joined after
  // it, the route would become part of the query and the request would go to the bare base.
  std::string_view base = base_url.substr(0, base_url.find_first_of("?#"));
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  std::string joined =
      std::string(base) + std::string(envelope::kSealedPathPrefix) + std::string(route);
  auto parsed = boost::urls::parse_uri(joined);
  if (!parsed) {
    return Fail(ErrBadBase);
  }
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if ((u.scheme() != "https" && u.scheme() != "http") || !u.has_authority() ||
      u.encoded_host().empty()) {
    return Fail(ErrBadBase);
  }

  // The seal binds the method and the decoded path the gateway will see.
  auto sealed = sealer.Seal("POST", std::string(u.path()), body, size);
  if (!sealed) {
    return Fail(sealed.error());
  }

  netx::OutgoingRequest req;
  req.Method = "POST";
  req.URL = std::string(u.buffer());
  req.Body = std::move(sealed->Body);
  for (const auto& [name, values] : sealed->Header.Entries()) {
    for (const auto& v : values) {
      req.Header.Add(name, v);
    }
  }
  for (const auto& [name, values] : extra.Entries()) {
    for (const auto& v : values) {
      req.Header.Add(name, v);
    }
  }
  return SealedRequest{std::move(req), std::move(sealed->Opener)};
}

Result<SealedAnswer> SendSealed(const Context& ctx, const netx::HttpClient& hc,
                                SealedRequest sealed) {
  auto resp = hc.Do(ctx, std::move(sealed.Request));
  if (!resp) {
    return Fail(resp.error());
  }
  return SealedAnswer{std::move(*resp), std::move(sealed.Opener)};
}

Result<http::Response> ExchangeSealed(const envelope::Sealer& sealer, const Context& ctx,
                                      const netx::HttpClient& hc, std::string_view base_url,
                                      std::string_view api_key, std::string_view route,
                                      std::string_view body) {
  http::Header extra;
  extra.Set(envelope::kHeaderUserAgent, std::string(envelope::kRequestUserAgent));
  if (!api_key.empty()) {
    extra.Set(envelope::kHeaderAuthorization, "Bearer " + std::string(api_key));
  }
  auto request =
      NewSealedRequest(sealer, base_url, route, envelope::SizeClass::kStandard, body, extra);
  if (!request) {
    return Fail(request.error());
  }
  auto answer = SendSealed(ctx, hc, std::move(*request));
  if (!answer) {
    return Fail(answer.error());
  }
  return answer->Open();
}

}  // namespace corvane::client
