#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

// The model answers of the stand-in gateway, built from the inner request alone so that a
// test can predict every byte: the answer text is "echo: " followed by the last user
// message, split into several pieces when streamed.
namespace corvane::devgateway {

enum class Api { kChat, kResponses, kMessages, kCountTokens };

// One answer, ready to be sent plain or sealed.
struct Answer {
  int status = 200;
  std::string content_type;  // of the whole body, or "text/event-stream"
  bool stream = false;
  std::string body;                 // whole-body answers
  std::vector<std::string> events;  // stream answers: each a complete event ("...\n\n")
};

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
