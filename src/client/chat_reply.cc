#include "client/chat_reply.h"

#include <optional>
#include <vector>

#include "client/api_error.h"
#include "platform/event_stream.h"
#include "platform/jsonx.h"
#include "platform/text.h"

namespace corvane::client {

const Error ErrNoChoices = Error::New("the reply has no choices");
const Error ErrSSELineTooLong = Error::New("event stream line too long");
const Error ErrNoDone = Error::New("the stream ended before [DONE]");

namespace {

constexpr std::string_view kDone = "[DONE]";

Error Wrapped(std::string_view prefix, const Error& cause) {
  return Error::Wrap(std::string(prefix) + cause.Message(), cause);
}

// Passes writes through and remembers how much was written and its last byte, so the answer

// The members of a valid object, nothing for null; ErrType for any other kind.
Result<std::vector<jsonx::Member>> ObjectOrNull(std::string_view raw) {
  if (jsonx::IsNull(raw)) {
    return std::vector<jsonx::Member>{};
  }
  if (jsonx::KindOf(raw) != jsonx::Kind::kObject) {
    return Fail(jsonx::ErrType);
  }
  return jsonx::Members(raw);
}

// The elements of a valid array, nothing for null or a missing member; ErrType otherwise.
Result<std::vector<std::string_view>> ArrayOrNull(std::string_view raw) {
  if (raw.empty() || jsonx::IsNull(raw)) {
    return std::vector<std::string_view>{};
  }
  if (jsonx::KindOf(raw) != jsonx::Kind::kArray) {
    return Fail(jsonx::ErrType);
  }
  return jsonx::Elements(raw);
}

// One stream event's delta texts and its raw "error" (empty when the member is missing).
struct StreamEvent {
  std::vector<std::string> Deltas;
  std::string_view Error;
};

Result<StreamEvent> DecodeStreamEvent(std::string_view data) {
  auto whole = jsonx::Whole(data);
  if (!whole) {
    return Fail(whole.error());
  }
  auto top = ObjectOrNull(*whole);
  if (!top) {
    return Fail(top.error());
  }
  StreamEvent event;
  event.Error = jsonx::Find(*top, "error");
  auto choices = ArrayOrNull(jsonx::Find(*top, "choices"));
  if (!choices) {
    return Fail(choices.error());
  }
  for (std::string_view choice : *choices) {
    auto members = ObjectOrNull(choice);
    if (!members) {
      return Fail(members.error());
    }
    std::string_view delta = jsonx::Find(*members, "delta");
    if (delta.empty()) {
      event.Deltas.emplace_back();
      continue;
    }
    auto delta_members = ObjectOrNull(delta);
    if (!delta_members) {
      return Fail(delta_members.error());
    }
    std::string_view content = jsonx::Find(*delta_members, "content");
    if (content.empty() || jsonx::IsNull(content)) {
      event.Deltas.emplace_back();
      continue;
    }
    auto text = jsonx::String(content);
    if (!text) {
      return Fail(text.error());
    }
    event.Deltas.push_back(std::move(*text));
  }
  return event;
}

}  // namespace

Error ReadChatReply(io::Reader& body, io::Writer& out) {
  auto data = io::ReadAtMost(body, kMaxChatReply);
  if (!data) {
    return data.error();
  }
  constexpr std::string_view kBadReply = "bad reply: ";
  auto whole = jsonx::Whole(*data);
  if (!whole) {
    return Wrapped(kBadReply, whole.error());
  }
  auto top = ObjectOrNull(*whole);
  if (!top) {
    return Wrapped(kBadReply, top.error());
  }
  auto choices = ArrayOrNull(jsonx::Find(*top, "choices"));
  if (!choices) {
    return Wrapped(kBadReply, choices.error());
  }
  // Every choice must have the expected shape, though only the first one is shown.
  std::optional<std::string_view> first_message;
  for (std::string_view choice : *choices) {
    auto members = ObjectOrNull(choice);
    if (!members) {
      return Wrapped(kBadReply, members.error());
    }
    if (!first_message) {
      first_message = jsonx::Find(*members, "message");
    }
  }
  if (!first_message) {
    return ErrNoChoices;
  }
  const std::string_view message = *first_message;
  if (message.empty()) {
    return {};
  }
  if (jsonx::KindOf(message) == jsonx::Kind::kObject) {
    auto members = jsonx::Members(message);
    if (members) {
      std::string_view content = jsonx::Find(*members, "content");
      if (!content.empty() && jsonx::KindOf(content) == jsonx::Kind::kString) {
        auto text = jsonx::String(content);
        if (text) {
          return out.Write(*text);
        }
      }
    }
  }
  // No text to show (a tool call, say): the message as it came.
  return out.Write(message);
}

Error ReadSSE(io::Reader& src, const SSEHandler& handler) {
  eventstream::Framer events(src, {.BufferSize = kSSEBuffer,
                                   .MaxLine = kMaxSSELine,
                                   .MaxData = kMaxSSEEvent,
                                   .TakeUnterminatedLine = true});
  std::string data;
  for (;;) {
    if (Error err = events.Next(data)) {
      if (Is(err, io::ErrEOF)) {
        return events.InEvent() ? io::ErrUnexpectedEOF : io::ErrEOF;
      }
      return Is(err, eventstream::ErrTooLong) ? ErrSSELineTooLong : err;
    }
    auto [stop, err] = handler(data);
    if (err) {
      return err;
    }
    if (stop) {
      return {};
    }
  }
}

Error ReadChatStream(io::Reader& body, io::Writer& out) {
  Error err = ReadSSE(body, [&out](std::string_view data) -> std::pair<bool, Error> {
    if (text::TrimSpace(data) == kDone) {
      return {true, {}};
    }
    auto event = DecodeStreamEvent(data);
    if (!event) {
      return {false, Wrapped("bad stream event: ", event.error())};
    }
    if (event->Error.empty() || event->Error == "null") {
      for (const std::string& delta : event->Deltas) {
        if (delta.empty()) {
          continue;
        }
        if (Error werr = out.Write(delta)) {
          return {false, werr};
        }
      }
      return {false, {}};
    }
    APIError e = ParseAPIError(200, "{\"error\":" + std::string(event->Error) + "}");
    e.StatusCode = 0;
    return {false, Error::From(std::move(e))};
  });
  // Only "[DONE]" completes a stream: an end anywhere else is a cut answer.
  if (Is(err, io::ErrEOF) || Is(err, io::ErrUnexpectedEOF)) {
    return ErrNoDone;
  }
  return err;
}

}  // namespace corvane::client
