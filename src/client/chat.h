#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/response.h"
#include "platform/io.h"

// Chat completions: the request body, the plain or sealed POST, and the readers of both reply
// forms the gateway may choose (one JSON completion, or an event stream of deltas ending in
// "[DONE]"). Sealed replies arrive here already opened, so both readers serve both kinds.
namespace corvane::client {

class Client;

// One chat message, as sent and as kept in the history file.
struct Message {
  std::string Role;     // "system", "user" or "assistant"
  std::string Content;  // the message text

  friend bool operator==(const Message&, const Message&) = default;
};

inline constexpr std::string_view kChatPath = "/chat/completions";

// Bounds on what the readers take from the gateway.
inline constexpr std::size_t kSSEBuffer = 64u << 10;        // read buffer of an event stream
inline constexpr std::size_t kMaxSSELine = 8u << 20;        // one stream line, its end included
inline constexpr std::size_t kMaxChatReply = 32u << 20;     // one JSON completion
inline constexpr std::size_t kMaxChatErrorBody = 1u << 20;  // the part of an error body read

extern const Error ErrNegativeMaxTokens;  // "max_tokens must be positive"
extern const Error ErrNoModel;            // "no model given"
extern const Error ErrNoChoices;          // "the reply has no choices"
extern const Error ErrSSELineTooLong;     // "event stream line too long"
extern const Error ErrNoDone;             // "the stream ended before [DONE]"

// The request body: compact JSON with "max_tokens" (left out when 0), "model", "messages" (the
// system text when not empty, the earlier turns, the prompt as the user's message) and
// "stream" (left out when false). The same body is sent plain or sealed.
Result<std::string> chatBody(std::int64_t max_tokens, std::string_view model,
                             std::string_view prompt, std::string_view system, bool stream,
                             std::span<const Message> turns);

// POSTs body to path. Plain: a request of the client, answered by whatever status comes back.
// Sealed: through the pinned sealing key (pinned on first use), the reply opened as it is
// read; a clear-text answer to a sealed request comes back as an APIError marked Unsealed.
// The caller owns the response and its body.
Result<http::Response> Post(const Client& api, const Context& ctx, std::string_view path,
                            std::string_view body, bool sealed);

// Sends one chat request and writes the answer to out as it arrives. A non-2xx reply is an
// APIError; an answer that was written and does not end in a newline gets one, even when the
// reader failed part-way (what was written stays written).
Error Chat(const Client& api, const Context& ctx, io::Writer& out, std::int64_t max_tokens,
           std::string_view model, std::string_view prompt, std::string_view system, bool stream,
           bool sealed, std::span<const Message> turns);

// Writes the first choice's "content" of a JSON completion; when the message has no string
// content (a tool call) its raw JSON instead.
Error readChatReply(io::Reader& body, io::Writer& out);

// Writes every delta of an event stream as it arrives. Only a "[DONE]" event ends the stream
// cleanly; an event carrying "error" fails with an APIError of status 0.
Error readChatStream(io::Reader& body, io::Writer& out);

// Receives the data of one event; returns true to stop reading, or an error.
using SSEHandler = std::function<std::pair<bool, Error>(std::string_view data)>;

// Event-stream framing: "data" lines joined by newlines, dispatched at a blank line; other
// fields and comments ignored. Returns the handler's error, no error when the handler asked to
// stop, io::ErrEOF after a clean end, or io::ErrUnexpectedEOF when input ends inside an event.
Error readSSE(io::Reader& src, const SSEHandler& handler);

// One line without its "\n" or "\r\n"; io::ErrEOF when nothing is left; ErrSSELineTooLong
// past kMaxSSELine bytes.
Result<std::string> readLine(io::BufferedReader& src);

}  // namespace corvane::client
