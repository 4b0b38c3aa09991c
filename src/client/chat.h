#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/chat_reply.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/response.h"
#include "platform/io.h"

// Chat completions: the request body, the plain or sealed POST, and the call that reads the
// answer with the reader its form asks for (chat_reply.h).
namespace corvane::envelope {
class Sealer;
}  // namespace corvane::envelope

namespace corvane::client {

class Client;

// One chat message, as sent and as kept in the history file.
struct Message {
  std::string Role;     // "system", "user" or "assistant"
  std::string Content;  // the message text

  friend bool operator==(const Message&, const Message&) = default;
};

inline constexpr std::string_view kChatPath = "/chat/completions";

extern const Error ErrNegativeMaxTokens;  // "max_tokens must be positive"
extern const Error ErrNoModel;            // "no model given"

// The request body: compact JSON with "max_tokens" (left out when 0), "model", "messages" (the
// system text when not empty, the earlier turns, the prompt as the user's message) and
// "stream" (left out when false). The same body is sent plain or sealed.
Result<std::string> ChatBody(std::int64_t max_tokens, std::string_view model,
                             std::string_view prompt, std::string_view system, bool stream,
                             std::span<const Message> turns);

// POSTs body to path. Plain (sealer null): a request of the client, answered by whatever
// status comes back. Sealed: to sealer's key, the reply opened as it is read; a clear-text
// answer to a sealed request comes back as an APIError marked Unsealed. The sealer is the one
// the caller made for the run (Client::PinnedSealer), so the pin is read and checked once per
// run, not once per request; it is only borrowed for the call. The caller owns the response
// and its body.
Result<http::Response> Post(const Client& api, const Context& ctx, std::string_view path,
                            std::string_view body, const envelope::Sealer* sealer);

// Sends one chat request and writes the answer to out as it arrives. A non-2xx reply is an
// APIError; an answer that was written and does not end in a newline gets one, even when the
// reader failed part-way (what was written stays written). sealer as for Post: null sends
// the request plain.
Error Chat(const Client& api, const Context& ctx, io::Writer& out, std::int64_t max_tokens,
           std::string_view model, std::string_view prompt, std::string_view system, bool stream,
           const envelope::Sealer* sealer, std::span<const Message> turns);

}  // namespace corvane::client
