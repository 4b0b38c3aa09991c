#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The model answers of the stand-in gateway, built from the inner request alone so that a
// test can predict every byte: the answer text is "echo: " followed by the last user
// message, split into several pieces when streamed.
//
// Tool calls: when the last user message holds the marker "call-tool NAME {JSON}" (the
// arguments object is optional), the answer is a call of tool NAME with those arguments in
// the API's own tool-call shape. When the last turn carries a tool's result instead, the
// answer is the text "tool said: " followed by that result.
namespace corvane::devgateway {

enum class Api { kChat, kResponses, kMessages, kCountTokens };

// One answer, ready to be sent plain or sealed.
struct Answer {
  int Status = 200;
  std::string ContentType;  // of the whole body, or "text/event-stream"
  bool Stream = false;
  std::string Body;                 // whole-body answers
  std::vector<std::string> Events;  // stream answers: each a complete event ("...\n\n")
  // Index of the event that carries the first piece of answer text (or of tool-call
  // arguments); a stream cut right after it breaks off in the middle of the answer.
  std::size_t FirstPiece = 0;
};

// A tool call asked for by the prompt marker.
struct ToolCall {
  std::string Name;
  std::string Arguments;  // a JSON object, serialised
  std::string ID;         // unique within one conversation
};

// The tool call the request's last user message asks for, if any.
std::optional<ToolCall> RequestedToolCall(Api api, const boost::json::value& request);

// The text the gateway answers with for the request.
std::string AnswerText(Api api, const boost::json::value& request);
// The pieces of a streamed answer text; joined they give the text back.
std::vector<std::string> SplitText(std::string_view text);

// Builds the answer in the shape the API's clients expect. stream_error puts an error event
// in place of the end of a chat stream (after the first delta).
Answer BuildAnswer(Api api, const boost::json::value& request, bool stream_error);

// Whether the request asks for an event stream ("stream": true).
bool WantsStream(const boost::json::value& request);

// {"error":{"message":...,"type":...,"code":...}}, the gateway's error body.
std::string ErrorJSON(std::string_view type, std::string_view code, std::string_view message);

}  // namespace corvane::devgateway
