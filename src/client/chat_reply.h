#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/io.h"

// The readers of both forms a chat answer may take: one JSON completion, or an event stream of
// deltas ending in "[DONE]". Sealed answers reach them already opened, so they serve both
// kinds. Every byte here comes from the gateway (or a model), and every bound is enforced.
namespace corvane::client {

// Bounds on what the readers take from the gateway.
inline constexpr std::size_t kSSEBuffer = 64u << 10;        // read buffer of an event stream
inline constexpr std::size_t kMaxSSELine = 8u << 20;        // one stream line, its end included
inline constexpr std::size_t kMaxSSEEvent = 8u << 20;       // the data of one event, joined
inline constexpr std::size_t kMaxChatReply = 32u << 20;     // one JSON completion
inline constexpr std::size_t kMaxChatErrorBody = 1u << 20;  // the part of an error body read

extern const Error ErrNoChoices;       // "the reply has no choices"
extern const Error ErrSSELineTooLong;  // "event stream line too long" (a line or an event)
extern const Error ErrNoDone;          // "the stream ended before [DONE]"

// Writes the first choice's "content" of a JSON completion; when the message has no string
// content (a tool call) its raw JSON instead.
Error ReadChatReply(io::Reader& body, io::Writer& out);

// Writes every delta of an event stream as it arrives. Only a "[DONE]" event ends the stream
// cleanly; an event carrying "error" fails with an APIError of status 0.
Error ReadChatStream(io::Reader& body, io::Writer& out);

// Receives the data of one event; returns true to stop reading, or an error.
using SSEHandler = std::function<std::pair<bool, Error>(std::string_view data)>;

// Event-stream framing: "data" lines joined by newlines, dispatched at a blank line; other
// fields and comments ignored; a last line without its end still counts. Returns the
// handler's error, no error when the handler asked to stop, io::ErrEOF after a clean end,
// io::ErrUnexpectedEOF when input ends inside an event, or ErrSSELineTooLong for a line of
// more than kMaxSSELine bytes (its end included).
Error ReadSSE(io::Reader& src, const SSEHandler& handler);

}  // namespace corvane::client
