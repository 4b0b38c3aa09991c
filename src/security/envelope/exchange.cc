#include "security/envelope/exchange.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "security/envelope/wire.h"

namespace corvane::envelope {
namespace {

const Error& ErrBadRoute() {
  static const Error err =
      Error::New("envelope: path must look like \"/chat/completions\" (no query)");
  return err;
}

const Error& ErrBadBase() {
  static const Error err = Error::New("envelope: base URL must be an absolute http(s) URL");
  return err;
}

// Built on first use for callers that bring no client of their own: direct or through the
// environment's proxy, like any client built without a SOCKS route.
Result<std::shared_ptr<const netx::HttpClient>> DefaultClient() {
  static std::mutex mu;
  static std::shared_ptr<const netx::HttpClient> client;
  std::lock_guard lock(mu);
  if (!client) {
    auto made = netx::HTTP("");
    if (!made) {
      return Fail(made.error());
    }
    client = *made;
  }
  return client;
}

}  // namespace

Result<http::Response> Do(const Client& sealer, const Context& ctx, const netx::HttpClient* hc,
                          std::string_view base_url, std::string_view api_key,
                          std::string_view route, std::string_view body) {
  if (route.empty() || route.front() != '/' ||
      route.find_first_of("?#") != std::string_view::npos) {
    return Fail(Error::Wrap(ErrBadRoute().Message(), ErrBadRoute()));
  }
  // A query or fragment of the base URL is dropped before the route is joined: joined after
  // it, the route would become part of the query and the request would go to the bare base.
  std::string_view base = base_url.substr(0, base_url.find_first_of("?#"));
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  std::string joined = std::string(base) + "/sealed" + std::string(route);
  auto parsed = boost::urls::parse_uri(joined);
  if (!parsed) {
    return Fail(Error::Wrap(ErrBadBase().Message(), ErrBadBase()));
  }
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if ((u.scheme() != "https" && u.scheme() != "http") || !u.has_authority() ||
      u.encoded_host().empty()) {
    return Fail(Error::Wrap(ErrBadBase().Message(), ErrBadBase()));
  }

  // The seal binds the method and the decoded path the gateway will see.
  auto sealed = sealer.Seal("POST", std::string(u.path()), body);
  if (!sealed) {
    return Fail(sealed.error());
  }

  netx::Request req;
  req.method = "POST";
  req.url = std::string(u.buffer());
  req.body = std::move(sealed->body);
  req.header.Set(kHeaderContentType, std::string(kSealedMediaType));
  req.header.Set("Accept", std::string(kRequestAccept));
  req.header.Set("User-Agent", std::string(kRequestUserAgent));
  if (!api_key.empty()) {
    req.header.Set("Authorization", "Bearer " + std::string(api_key));
  }

  std::shared_ptr<const netx::HttpClient> fallback;
  if (hc == nullptr) {
    auto made = DefaultClient();
    if (!made) {
      return Fail(Error::Wrap("envelope: " + made.error().Message(), made.error()));
    }
    fallback = *made;
    hc = fallback.get();
  }
  // The client never follows redirects: a 3xx reaches Open like any other answer.
  auto resp = hc->Do(ctx, req);
  if (!resp) {
    return Fail(resp.error());
  }
  return sealed->opener.Open(std::move(*resp));
}

}  // namespace corvane::envelope
