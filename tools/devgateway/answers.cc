#include "answers.h"

#include <boost/json/serialize.hpp>

namespace corvane::devgateway {
namespace {

namespace json = boost::json;

constexpr std::string_view kDefaultModel = "devgateway/echo";

// The text of a message's content: a string, or the text parts of a list of content blocks
// ({"type":"text"|"input_text","text":...}).
std::string ContentText(const json::value* content) {
  if (!content) {
    return "";
  }
  if (const json::string* s = content->if_string()) {
    return std::string(*s);
  }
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

// The last message with role "user" in a list of messages or input items.
std::string LastUserText(const json::value* list) {
  if (!list) {
    return "";
  }
  if (const json::string* s = list->if_string()) {
    return std::string(*s);  // Responses: "input" may be a plain string
  }
  std::string last;
  if (const json::array* a = list->if_array()) {
    for (const json::value& m : *a) {
      const json::object* o = m.if_object();
      if (!o) {
        continue;
      }
      const json::value* role = o->if_contains("role");
      if (role && role->is_string() && role->get_string() == "user") {
        last = ContentText(o->if_contains("content"));
      }
    }
  }
  return last;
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
  return static_cast<std::int64_t>(text.size() / 4 + 1);
}

std::string InputText(Api api, const json::value& request) {
  std::string all;
  const json::value* list = Member(request, api == Api::kResponses ? "input" : "messages");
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

std::string Data(const json::value& v) { return "data: " + json::serialize(v) + "\n\n"; }

std::string Event(std::string_view name, const json::value& v) {
  return "event: " + std::string(name) + "\n" + Data(v);
}

Answer Chat(const json::value& request, bool stream, bool stream_error) {
  std::string model = Model(request);
  std::string text = AnswerText(Api::kChat, request);
  std::int64_t in = Tokens(InputText(Api::kChat, request));
  std::int64_t out = Tokens(text);
  Answer a;
  if (!stream) {
    json::object msg{{"role", "assistant"}, {"content", text}};
    json::object choice{{"index", 0}, {"message", msg}, {"finish_reason", "stop"}};
    json::object body{
        {"id", "chatcmpl-devgateway"},
        {"object", "chat.completion"},
        {"created", 0},
        {"model", model},
        {"choices", json::array{choice}},
        {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}}};
    a.content_type = "application/json";
    a.body = json::serialize(body);
    return a;
  }
  a.stream = true;
  a.content_type = "text/event-stream";
  auto chunk = [&](json::object delta, json::value finish) {
    json::object choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}};
    return json::object{{"id", "chatcmpl-devgateway"},
                        {"object", "chat.completion.chunk"},
                        {"created", 0},
                        {"model", model},
                        {"choices", json::array{choice}}};
  };
  bool first = true;
  for (const std::string& piece : SplitText(text)) {
    json::object delta{{"content", piece}};
    if (first) {
      delta["role"] = "assistant";
    }
    a.events.push_back(Data(chunk(std::move(delta), nullptr)));
    if (first && stream_error) {
      json::value err = {{"error",
                          {{"message", "the model failed while answering"},
                           {"type", "server_error"},
                           {"code", "stream_failed"}}}};
      a.events.push_back(Data(err));
      return a;
    }
    first = false;
  }
  a.events.push_back(Data(chunk(json::object{}, "stop")));
  a.events.push_back("data: [DONE]\n\n");
  return a;
}

Answer Responses(const json::value& request, bool stream) {
  std::string model = Model(request);
  std::string text = AnswerText(Api::kResponses, request);
  std::int64_t in = Tokens(InputText(Api::kResponses, request));
  std::int64_t out = Tokens(text);
  auto part = [&](std::string_view t) {
    return json::object{{"type", "output_text"}, {"text", t}, {"annotations", json::array{}}};
  };
  auto item = [&](std::string_view status, bool with_text) {
    json::array content;
    if (with_text) {
      content.push_back(part(text));
    }
    return json::object{{"type", "message"},
                        {"id", "msg_devgateway"},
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
    a.content_type = "application/json";
    a.body = json::serialize(response("completed", true));
    return a;
  }
  a.stream = true;
  a.content_type = "text/event-stream";
  int seq = 0;
  auto add = [&](std::string_view type, json::object o) {
    o["type"] = type;
    o["sequence_number"] = seq++;
    a.events.push_back(Event(type, o));
  };
  add("response.created", {{"response", response("in_progress", false)}});
  add("response.in_progress", {{"response", response("in_progress", false)}});
  add("response.output_item.added", {{"output_index", 0}, {"item", item("in_progress", false)}});
  add("response.content_part.added", {{"item_id", "msg_devgateway"},
                                      {"output_index", 0},
                                      {"content_index", 0},
                                      {"part", part("")}});
  for (const std::string& piece : SplitText(text)) {
    add("response.output_text.delta", {{"item_id", "msg_devgateway"},
                                       {"output_index", 0},
                                       {"content_index", 0},
                                       {"delta", piece}});
  }
  add("response.output_text.done",
      {{"item_id", "msg_devgateway"}, {"output_index", 0}, {"content_index", 0}, {"text", text}});
  add("response.content_part.done", {{"item_id", "msg_devgateway"},
                                     {"output_index", 0},
                                     {"content_index", 0},
                                     {"part", part(text)}});
  add("response.output_item.done", {{"output_index", 0}, {"item", item("completed", true)}});
  add("response.completed", {{"response", response("completed", true)}});
  return a;
}

Answer Messages(const json::value& request, bool stream) {
  std::string model = Model(request);
  std::string text = AnswerText(Api::kMessages, request);
  std::int64_t in = Tokens(InputText(Api::kMessages, request));
  std::int64_t out = Tokens(text);
  Answer a;
  if (!stream) {
    json::object body{{"id", "msg_devgateway"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", model},
                      {"content", json::array{{{"type", "text"}, {"text", text}}}},
                      {"stop_reason", "end_turn"},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", in}, {"output_tokens", out}}}};
    a.content_type = "application/json";
    a.body = json::serialize(body);
    return a;
  }
  a.stream = true;
  a.content_type = "text/event-stream";
  json::object start_msg{
      {"id", "msg_devgateway"},   {"type", "message"},
      {"role", "assistant"},      {"model", model},
      {"content", json::array{}}, {"stop_reason", nullptr},
      {"stop_sequence", nullptr}, {"usage", {{"input_tokens", in}, {"output_tokens", 1}}}};
  a.events.push_back(Event("message_start", {{"type", "message_start"}, {"message", start_msg}}));
  a.events.push_back(
      Event("content_block_start", {{"type", "content_block_start"},
                                    {"index", 0},
                                    {"content_block", {{"type", "text"}, {"text", ""}}}}));
  a.events.push_back(Event("ping", {{"type", "ping"}}));
  for (const std::string& piece : SplitText(text)) {
    a.events.push_back(
        Event("content_block_delta", {{"type", "content_block_delta"},
                                      {"index", 0},
                                      {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
  }
  a.events.push_back(Event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  a.events.push_back(
      Event("message_delta", {{"type", "message_delta"},
                              {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                              {"usage", {{"output_tokens", out}}}}));
  a.events.push_back(Event("message_stop", {{"type", "message_stop"}}));
  return a;
}

}  // namespace

std::string AnswerText(Api api, const json::value& request) {
  const json::value* list = Member(request, api == Api::kResponses ? "input" : "messages");
  return "echo: " + LastUserText(list);
}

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
    case Api::kCountTokens: {
      Answer a;
      a.content_type = "application/json";
      a.body = json::serialize(
          json::object{{"input_tokens", Tokens(InputText(Api::kMessages, request))}});
      return a;
    }
  }
  return {};
}

std::string ErrorJSON(std::string_view type, std::string_view code, std::string_view message) {
  json::object err{{"message", message}, {"type", type}, {"code", code}};
  return json::serialize(json::object{{"error", err}});
}

}  // namespace corvane::devgateway
