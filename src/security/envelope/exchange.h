#pragma once

#include <string_view>

#include "client/netx/http_client.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/response.h"
#include "security/envelope/client.h"

namespace corvane::envelope {

// One sealed POST: seals body to sealer's key for base_url + "/sealed" + route, sends it
// through hc (a process-wide default client when null; redirects are never followed) and
// returns what the request's Opener makes of the answer: the opened reply, a stream that
// opens as it is read, or an error carrying an UnsealedError.
//
// route must start with "/" and hold no query or fragment; base_url must be an absolute
// http(s) URL (a query or fragment in it is dropped before the route is joined). api_key travels as
// a Bearer token when it is not empty. A transport failure comes back unchanged, for the failure
// reporter to classify. Safe to call from many threads at once with one sealer and one client.
Result<http::Response> Do(const Client& sealer, const Context& ctx, const netx::HttpClient* hc,
                          std::string_view base_url, std::string_view api_key,
                          std::string_view route, std::string_view body);

}  // namespace corvane::envelope
