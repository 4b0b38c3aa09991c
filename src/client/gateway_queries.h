#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/account.h"
#include "client/models.h"
#include "platform/context.h"
#include "platform/error.h"

// The gateway's read-only queries: the model catalogue and the account's balance and usage.
// Each is one GET through the client and a decode of the reply; the reply's bytes come back
// too, for the commands that print the gateway's own JSON. Transport and gateway errors come
// back as GetJSON gives them (an APIError for a non-2xx status).
namespace corvane::client {

class Client;

// A decoded reply and the bytes it was read from.
template <class T>
struct QueryReply {
  T value;
  std::string Raw;
};

// GET /models; a reply of the wrong shape fails with "models: bad reply: ...".
Result<QueryReply<std::vector<Model>>> Models(const Client& api, const Context& ctx);

// GET path, then decode of the bytes, whose error is returned as it is (the account
// decoders already say "account: bad reply: ").
Result<std::string> AccountJSON(const Client& api, const Context& ctx, std::string_view path,
                                const std::function<Error(std::string_view)>& decode);

// GET /credits: the balance.
Result<QueryReply<Credits>> FetchCredits(const Client& api, const Context& ctx);

// GET /usage with the query's parameters: one page of daily totals.
Result<QueryReply<UsagePage>> Usage(const Client& api, const Context& ctx, const UsageQuery& query);

}  // namespace corvane::client
