#pragma once

#include <string_view>

#include "client/netx/http_client.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/header.h"
#include "platform/http/response.h"
#include "security/envelope/opener.h"
#include "security/envelope/sealer.h"

// The one sealed POST of the client: chat, the interactive chat and the proxy's model routes
// all build it with NewSealedRequest and send it with SendSealed. Sealing and opening stay in the
// envelope, which knows nothing of HTTP clients; this module joins the URL, sets the wire headers
// and sends.
namespace corvane::client {

// A sealed request ready to send, and the Opener of its answer.
struct SealedRequest {
  netx::OutgoingRequest Request;
  envelope::Opener Opener;
};

// What came back for one sealed request: the gateway's answer as it arrived (its body not yet
// read) and the Opener that belongs to the request.
struct SealedAnswer {
  http::Response Reply;
  envelope::Opener Opener;

  // The opened reply, a stream that opens as it is read, or an error carrying an
  // UnsealedError. Consumes the reply.
  Result<http::Response> Open() { return Opener.Open(std::move(Reply)); }
};

// Seals body to sealer's key as a POST to base_url + "/sealed" + route, held to the body limit
// of the route's size class. The request carries the sealed media type and Accept, then the
// headers of extra (the User-Agent and the credential, which the caller chooses).
//
// route must start with "/" and hold no query or fragment; base_url must be an absolute
// http(s) URL (a query or fragment in it is dropped before the route is joined).
Result<SealedRequest> NewSealedRequest(const envelope::Sealer& sealer, std::string_view base_url,
                                       std::string_view route, envelope::SizeClass size,
                                       std::string_view body, const http::Header& extra);

// Sends a sealed request through hc. Redirects are never followed, so a 3xx reaches Open like
// any other answer. A transport failure comes back unchanged, for the failure reporter to
// classify. Safe to call from many threads at once with one client.
Result<SealedAnswer> SendSealed(const Context& ctx, const netx::HttpClient& hc,
                                SealedRequest sealed);

// The whole exchange as the client makes it for itself (chat, in the standard size class):
// NewSealedRequest with the sealed User-Agent and api_key as a Bearer token when it is not
// empty, SendSealed, then Open.
Result<http::Response> ExchangeSealed(const envelope::Sealer& sealer, const Context& ctx,
                                      const netx::HttpClient& hc, std::string_view base_url,
                                      std::string_view api_key, std::string_view route,
                                      std::string_view body);

}  // namespace corvane::client
