/*
 * Builds the development gateway's canned answers for the Chat Completions, Responses and Messages
 * APIs, and its token-count reply. Each answer reads the last user turn or tool result in the
 * request's conversation. If that turn is a tool result, the answer is "tool said:" and its text;
 * if the user text holds the tool marker, the answer is a tool call; otherwise it echoes the words
 * back. ReplyTo gathers the model, the text, the call and the token estimates, and each API
 * builder turns them into a single JSON body or, when the request asks to stream, a list of
 * server-sent events. FirstPiece records the index of the event where the pieces of the answer
 * begin.
 */
#include "answers.h"

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

namespace corvane::devgateway {
namespace {

namespace json = boost::json;

constexpr std::string_view kDefaultModel = "devgateway/echo";
constexpr std::string_view kToolMarker = "call-tool ";
// Upper bound in bytes on how much of a tool's result is echoed back; Prefix trims the result to
// it.
constexpr std::size_t kMaxResultEcho = 2000;

// The text of a message's content: a string, or the text parts of a list of content blocks
// ({"type":"text"|"input_text","text":...}).
std::string ContentText(const json::value* content) {
  if (!content) {
    return "";
  }
  if (const json::string* s = content->if_string()) {
    return std::string(*s);
  }
  // Parts that are not objects, or that lack a string "text", are skipped, whatever their "type".
  // The texts are joined without separators.
  std::string out;
  if (const json::array* parts = content->if_array()) {
    for (const json::value& part : *parts) {
      const json::object* o = part.if_object();
      if (!o) {
        continue;
      }
      if (const json::value* t = o->if_contains("text"); t && t->is_string()) {
        out += std::string(t->get_string());
      }
    }
  }
  return out;
}

// Declared ahead because LastTurn, Conversation and the readers above its definition all call it.
const json::value* Member(const json::value& v, std::string_view name);

// The last turn of a conversation: the user's words, or the result of a tool the model called.
struct Turn {
  bool ToolResult = false;
  std::string Text;
};

// Reads a list of messages (Chat Completions, Messages) or input items (Responses) and returns
// its last user message or tool result.
Turn LastTurn(const json::value* list) {
  Turn last;
  if (!list) {
    return last;
  }
  if (const json::string* s = list->if_string()) {
    last.Text = std::string(*s);  // Responses: "input" may be a plain string
    return last;
  }
  const json::array* a = list->if_array();
  if (!a) {
    return last;
  }
  // Every matching item overwrites last, so the final user message or tool result wins. Assistant
  // and system messages are skipped and leave it unchanged. For example, [user "hi", assistant,
  // tool "42"] gives {true, "42"}.
  for (const json::value& m : *a) {
    const json::value* role = Member(m, "role");
    const json::value* type = Member(m, "type");
    // Responses function_call_output items carry no role, so they are checked before the role
    // test.
    if (type && type->is_string() && type->get_string() == "function_call_output") {
      last = {true, ContentText(Member(m, "output"))};
      continue;
    }
    if (!role || !role->is_string()) {
      continue;
    }
    if (role->get_string() == "tool") {
      last = {true, ContentText(Member(m, "content"))};
      continue;
    }
    if (role->get_string() != "user") {
      continue;
    }
    const json::value* content = Member(m, "content");
    std::string results;
    bool has_result = false;
    // Messages puts tool results as tool_result blocks inside a user message, and several such
    // blocks are concatenated. A user message with any tool_result counts wholly as a result, and
    // its text blocks are dropped.
    if (content && content->is_array()) {
      for (const json::value& block : content->get_array()) {
        const json::value* bt = Member(block, "type");
        if (bt && bt->is_string() && bt->get_string() == "tool_result") {
          has_result = true;
          results += ContentText(Member(block, "content"));
        }
      }
    }
    last = has_result ? Turn{true, results} : Turn{false, ContentText(content)};
  }
  return last;
}

// A string input or a missing list counts as 0 items.
std::size_t ListSize(const json::value* list) {
  const json::array* a = list ? list->if_array() : nullptr;
  return a ? a->size() : 0;
}

const json::value* Conversation(Api api, const json::value& request) {
  return Member(request, api == Api::kResponses ? "input" : "messages");
}

// At most n bytes of s, never ending inside a UTF-8 sequence.
std::string Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) {
    return std::string(s);
  }
  // The loop steps back over continuation bytes (10xxxxxx) so the cut falls before a lead byte.
  // For example, "aé" is 0x61 0xC3 0xA9; with n=2, s[2] is a continuation byte, so n becomes 1 and
  // the result is "a".
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
    --n;
  }
  return std::string(s.substr(0, n));
}

const json::value* Member(const json::value& v, std::string_view name) {
  const json::object* o = v.if_object();
  return o ? o->if_contains(name) : nullptr;
}

std::string Model(const json::value& request) {
  const json::value* m = Member(request, "model");
  if (m && m->is_string() && !m->get_string().empty()) {
    return std::string(m->get_string());
  }
  return std::string(kDefaultModel);
}

// A deterministic token estimate: one token per four bytes, at least one.
std::int64_t Tokens(std::string_view text) {
  // For example, 10 bytes give 10/4+1 = 3 tokens, and an empty text gives 1.
  return static_cast<std::int64_t>(text.size() / 4 + 1);
}

std::string InputText(Api api, const json::value& request) {
  std::string all;
  const json::value* list = Member(request, api == Api::kResponses ? "input" : "messages");
  // A plain string input returns early, so "system" is not added in that case.
  if (list && list->is_string()) {
    return std::string(list->get_string());
  }
  if (list && list->is_array()) {
    for (const json::value& m : list->get_array()) {
      all += ContentText(Member(m, "content"));
    }
  }
  if (const json::value* sys = Member(request, "system")) {
    all += ContentText(sys);
  }
  return all;
}

// One server-sent event: a data line ended by a blank line.
std::string Data(const json::value& v) { return "data: " + json::serialize(v) + "\n\n"; }

std::string Event(std::string_view name, const json::value& v) {
  return "event: " + std::string(name) + "\n" + Data(v);
}

// The pieces a tool call's arguments are streamed in: a few, so that a client must join them.
std::vector<std::string> SplitArguments(std::string_view args) {
  std::vector<std::string> out;
  // A step of size/3+1 gives at most three pieces. For example, 10 bytes give a step of 4 and
  // pieces of 4, 4 and 2 bytes. Empty arguments yield a single "{}" piece.
  const std::size_t step = args.size() / 3 + 1;
  for (std::size_t i = 0; i < args.size(); i += step) {
    out.emplace_back(args.substr(i, step));
  }
  if (out.empty()) {
    out.emplace_back("{}");
  }
  return out;
}

json::value ParsedArguments(const ToolCall& call) {
  json::error_code ec;
  json::value v = json::parse(call.Arguments, ec);
  // Arguments that do not parse become an empty object.
  return ec ? json::value(json::object{}) : v;
}

// What every API's answer is made of: the model asked for, the answer text or the tool call,
// and the token counts its usage reports.
struct Reply {
  std::string Model;
  std::string Text;
  std::optional<ToolCall> Call;
  std::int64_t In = 0;
  std::int64_t Out = 0;
};

Reply ReplyTo(Api api, const json::value& request) {
  Reply r{.Model = Model(request),
          .Text = AnswerText(api, request),
          .Call = RequestedToolCall(api, request),
          .In = Tokens(InputText(api, request))};
  // Output tokens count the call's arguments when a call is made, and the answer text otherwise.
  r.Out = Tokens(r.Call ? r.Call->Arguments : r.Text);
  return r;
}

Answer Chat(const json::value& request, bool stream, bool stream_error) {
  const auto [model, text, call, in, out] = ReplyTo(Api::kChat, request);
  const char* finish = call ? "tool_calls" : "stop";
  // Only called when a tool call is present, since it dereferences call.
  auto call_json = [&](std::string_view args) {
    return json::object{{"id", call->ID},
                        {"type", "function"},
                        {"function", {{"name", call->Name}, {"arguments", args}}}};
  };
  Answer a;
  if (!stream) {
    json::object msg{{"role", "assistant"}, {"content", text}};
    if (call) {
      msg["content"] = nullptr;
      msg["tool_calls"] = json::array{call_json(call->Arguments)};
    }
    json::object choice{{"index", 0}, {"message", msg}, {"finish_reason", finish}};
    json::object body{
        {"id", "chatcmpl-devgateway"},
        {"object", "chat.completion"},
        {"created", 0},
        {"model", model},
        {"choices", json::array{choice}},
        {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}}};
    a.ContentType = "application/json";
    a.Body = json::serialize(body);
    return a;
  }
  a.Stream = true;
  a.ContentType = "text/event-stream";
  auto chunk = [&](json::object delta, json::value finish_reason) {
    json::object choice{
        {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}};
    return json::object{{"id", "chatcmpl-devgateway"},
                        {"object", "chat.completion.chunk"},
                        {"created", 0},
                        {"model", model},
                        {"choices", json::array{choice}}};
  };
  // The first chunk names the call with empty arguments. The following chunks carry only index 0
  // and an argument piece, so a client must join them by index.
  if (call) {
    json::object head = call_json("");
    head["index"] = 0;
    a.Events.push_back(Data(chunk(
        json::object{
            {"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{head}}},
        nullptr)));
    a.FirstPiece = a.Events.size();
    for (const std::string& piece : SplitArguments(call->Arguments)) {
      json::object part{{"index", 0}, {"function", {{"arguments", piece}}}};
      a.Events.push_back(
          Data(chunk(json::object{{"tool_calls", json::array{std::move(part)}}}, nullptr)));
    }
  } else {
    bool first = true;
    for (const std::string& piece : SplitText(text)) {
      json::object delta{{"content", piece}};
      if (first) {
        delta["role"] = "assistant";
      }
      a.Events.push_back(Data(chunk(std::move(delta), nullptr)));
      // After the first text delta an error object ends the stream: no finish chunk and no [DONE]
      // follow.
      if (first && stream_error) {
        json::value err = {{"error",
                            {{"message", "the model failed while answering"},
                             {"type", "server_error"},
                             {"code", "stream_failed"}}}};
        a.Events.push_back(Data(err));
        return a;
      }
      first = false;
    }
  }
  // A last chunk with an empty delta carries the finish reason, and then comes the [DONE]
  // sentinel.
  a.Events.push_back(Data(chunk(json::object{}, finish)));
  a.Events.push_back("data: [DONE]\n\n");
  return a;
}

Answer Responses(const json::value& request, bool stream) {
  const auto [model, text, call, in, out] = ReplyTo(Api::kResponses, request);
  const std::string item_id = call ? "fc_devgateway" : "msg_devgateway";
  auto part = [&](std::string_view t) {
    return json::object{{"type", "output_text"}, {"text", t}, {"annotations", json::array{}}};
  };
  // The in-progress form has empty arguments or no content; the done form carries the full
  // arguments or text.
  auto item = [&](std::string_view status, bool done) {
    if (call) {
      return json::object{{"type", "function_call"},
                          {"id", item_id},
                          {"call_id", call->ID},
                          {"name", call->Name},
                          {"arguments", done ? call->Arguments : ""},
                          {"status", status}};
    }
    json::array content;
    if (done) {
      content.push_back(part(text));
    }
    return json::object{{"type", "message"},
                        {"id", item_id},
                        {"status", status},
                        {"role", "assistant"},
                        {"content", std::move(content)}};
  };
  auto response = [&](std::string_view status, bool done) {
    json::object r{{"id", "resp_devgateway"}, {"object", "response"}, {"created_at", 0},
                   {"status", status},        {"model", model},       {"output", json::array{}}};
    if (done) {
      r["output"] = json::array{item("completed", true)};
      r["usage"] = {{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", in + out}};
    }
    return r;
  };
  Answer a;
  if (!stream) {
    a.ContentType = "application/json";
    a.Body = json::serialize(response("completed", true));
    return a;
  }
  a.Stream = true;
  a.ContentType = "text/event-stream";
  // Sequence numbers start at 0 and rise by one for each event, in the order they are added.
  int seq = 0;
  auto add = [&](std::string_view type, json::object o) {
    o["type"] = type;
    o["sequence_number"] = seq++;
    a.Events.push_back(Event(type, o));
  };
  // Events are added in this order: created, in_progress and output_item.added, then the deltas
  // and their done events, and finally output_item.done and completed.
  add("response.created", {{"response", response("in_progress", false)}});
  add("response.in_progress", {{"response", response("in_progress", false)}});
  add("response.output_item.added", {{"output_index", 0}, {"item", item("in_progress", false)}});
  if (call) {
    a.FirstPiece = a.Events.size();
    for (const std::string& piece : SplitArguments(call->Arguments)) {
      add("response.function_call_arguments.delta",
          {{"item_id", item_id}, {"output_index", 0}, {"delta", piece}});
    }
    add("response.function_call_arguments.done",
        {{"item_id", item_id}, {"output_index", 0}, {"arguments", call->Arguments}});
  } else {
    add("response.content_part.added",
        {{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"part", part("")}});
    // The text deltas begin after content_part.added, so that is where FirstPiece points.
    a.FirstPiece = a.Events.size();
    for (const std::string& piece : SplitText(text)) {
      add("response.output_text.delta",
          {{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"delta", piece}});
    }
    add("response.output_text.done",
        {{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"text", text}});
    add("response.content_part.done",
        {{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"part", part(text)}});
  }
  add("response.output_item.done", {{"output_index", 0}, {"item", item("completed", true)}});
  add("response.completed", {{"response", response("completed", true)}});
  return a;
}

Answer Messages(const json::value& request, bool stream) {
  const auto [model, text, call, in, out] = ReplyTo(Api::kMessages, request);
  const char* stop = call ? "tool_use" : "end_turn";
  // message_start reports 1 output token; the real count is sent in the closing message_delta.
  auto usage = [&](std::int64_t output) {
    return json::object{{"input_tokens", in},
                        {"cache_creation_input_tokens", 0},
                        {"cache_read_input_tokens", 0},
                        {"output_tokens", output}};
  };
  auto block = [&](bool done) {
    if (call) {
      return json::object{{"type", "tool_use"},
                          {"id", call->ID},
                          {"name", call->Name},
                          {"input", done ? ParsedArguments(*call) : json::object{}}};
    }
    return json::object{{"type", "text"}, {"text", done ? text : ""}};
  };
  Answer a;
  if (!stream) {
    json::object body{{"id", "msg_devgateway"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", model},
                      {"content", json::array{block(true)}},
                      {"stop_reason", stop},
                      {"stop_sequence", nullptr},
                      {"usage", usage(out)}};
    a.ContentType = "application/json";
    a.Body = json::serialize(body);
    return a;
  }
  a.Stream = true;
  a.ContentType = "text/event-stream";
  json::object start_msg{{"id", "msg_devgateway"},   {"type", "message"},
                         {"role", "assistant"},      {"model", model},
                         {"content", json::array{}}, {"stop_reason", nullptr},
                         {"stop_sequence", nullptr}, {"usage", usage(1)}};
  a.Events.push_back(Event("message_start", {{"type", "message_start"}, {"message", start_msg}}));
  a.Events.push_back(
      Event("content_block_start",
            {{"type", "content_block_start"}, {"index", 0}, {"content_block", block(false)}}));
  a.Events.push_back(Event("ping", {{"type", "ping"}}));
  // The deltas begin right after the ping event.
  a.FirstPiece = a.Events.size();
  auto delta = [&](json::object d) {
    a.Events.push_back(
        Event("content_block_delta",
              {{"type", "content_block_delta"}, {"index", 0}, {"delta", std::move(d)}}));
  };
  if (call) {
    for (const std::string& piece : SplitArguments(call->Arguments)) {
      delta({{"type", "input_json_delta"}, {"partial_json", piece}});
    }
  } else {
    for (const std::string& piece : SplitText(text)) {
      delta({{"type", "text_delta"}, {"text", piece}});
    }
  }
  a.Events.push_back(Event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  a.Events.push_back(
      Event("message_delta", {{"type", "message_delta"},
                              {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                              {"usage", {{"output_tokens", out}}}}));
  a.Events.push_back(Event("message_stop", {{"type", "message_stop"}}));
  return a;
}

}  // namespace

std::string AnswerText(Api api, const json::value& request) {
  Turn last = LastTurn(Conversation(api, request));
  // A tool's result is echoed back, cut to kMaxResultEcho bytes at a UTF-8 boundary.
  if (last.ToolResult) {
    return "tool said: " + Prefix(last.Text, kMaxResultEcho);
  }
  return "echo: " + last.Text;
}

std::optional<ToolCall> RequestedToolCall(Api api, const json::value& request) {
  const json::value* list = Conversation(api, request);
  Turn last = LastTurn(list);
  auto at = last.Text.find(kToolMarker);
  // A tool result never produces another call, even if its text contains the marker.
  if (last.ToolResult || at == std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(last.Text).substr(at + kToolMarker.size());
  // The name ends at whitespace or a brace. For example, "call-tool Read {\"a\":1} more" gives the
  // name Read and the arguments {"a":1}.
  auto end = rest.find_first_of(" \t\r\n{");
  ToolCall call;
  call.Name = std::string(rest.substr(0, end));
  if (call.Name.empty()) {
    return std::nullopt;
  }
  // The arguments stay "{}" when no object follows the name or it does not parse.
  call.Arguments = "{}";
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto brace = rest.find_first_not_of(" \t\r\n");
  if (brace != std::string_view::npos && rest[brace] == '{') {
    // The arguments object ends where its JSON ends; whatever follows is not part of it.
    json::parser p;
    json::error_code ec;
    p.write_some(rest.data() + brace, rest.size() - brace, ec);
    if (!ec) {
      call.Arguments = json::serialize(p.release());
    }
  }
  // Numbered by the length of the conversation, so each call of one session has its own id.
  call.ID = std::string(api == Api::kMessages ? "toolu_devgateway_" : "call_devgateway_") +
            std::to_string(ListSize(list));
  return call;
}

// For example, "a b c" splits into "a ", "b " and "c". An empty text gives no pieces.
std::vector<std::string> SplitText(std::string_view text) {
  // Each piece ends after a space, so a stream shows several deltas for any sentence.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      out.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) {
    out.emplace_back(text.substr(start));
  }
  return out;
}

bool WantsStream(const json::value& request) {
  const json::value* s = Member(request, "stream");
  // Only a JSON true asks for streaming; a missing flag, false or a non-boolean value does not.
  return s && s->is_bool() && s->get_bool();
}

Answer BuildAnswer(Api api, const json::value& request, bool stream_error) {
  bool stream = WantsStream(request);
  switch (api) {
    case Api::kChat:
      return Chat(request, stream, stream_error);
    case Api::kResponses:
      return Responses(request, stream);
    case Api::kMessages:
      return Messages(request, stream);
    // The token count reads the request with the Messages field names and always answers with a
    // plain JSON body.
    case Api::kCountTokens: {
      Answer a;
      a.ContentType = "application/json";
      a.Body = json::serialize(
          json::object{{"input_tokens", Tokens(InputText(Api::kMessages, request))}});
      return a;
    }
  }
  // Reached only for an Api value that none of the cases above names, and returns an empty Answer.
  return {};
}

std::string ErrorJSON(std::string_view type, std::string_view code, std::string_view message) {
  json::object err{{"message", message}, {"type", type}, {"code", code}};
  // The error body has the shape {"error":{"message":...,"type":...,"code":...}}.
  return json::serialize(json::object{{"error", err}});
}

}  // namespace corvane::devgateway
