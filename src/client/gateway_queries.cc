#include "client/gateway_queries.h"

#include "client/client.h"

namespace corvane::client {
namespace {

// Fetches path and decodes it with decode, keeping the bytes.
template <class T>
Result<QueryReply<T>> Query(const Client& api, const Context& ctx, std::string_view path,
                            Result<T> (*decode)(std::string_view)) {
  QueryReply<T> reply;
  auto raw = AccountJSON(api, ctx, path, [&reply, decode](std::string_view body) -> Error {
    auto value = decode(body);
    if (!value) {
      return value.error();
    }
    reply.value = std::move(*value);
    return {};
  });
  if (!raw) {
    return Fail(raw.error());
  }
  reply.Raw = std::move(*raw);
  return reply;
}

}  // namespace

Result<QueryReply<std::vector<Model>>> Models(const Client& api, const Context& ctx) {
  return Query<std::vector<Model>>(api, ctx, "/models", &DecodeModels);
}

Result<std::string> AccountJSON(const Client& api, const Context& ctx, std::string_view path,
                                const std::function<Error(std::string_view)>& decode) {
  auto raw = api.GetJSON(ctx, path);
  if (!raw) {
    return Fail(raw.error());
  }
  if (Error err = decode(*raw)) {
    return Fail(err);
  }
  return std::move(*raw);
}

Result<QueryReply<Credits>> FetchCredits(const Client& api, const Context& ctx) {
  return Query<Credits>(api, ctx, "/credits", &DecodeCredits);
}

Result<QueryReply<UsagePage>> Usage(const Client& api, const Context& ctx,
                                    const UsageQuery& query) {
  return Query<UsagePage>(api, ctx, UsagePath(query), &DecodeUsagePage);
}

}  // namespace corvane::client
