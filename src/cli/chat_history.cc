#include "cli/chat_history.h"

#include <fmt/format.h>

#include "platform/json_fields.h"
#include "platform/jsonx.h"
#include "security/envelope/key_info.h"

namespace corvane::cli {

const Error ErrInputTooLong = Error::New("chat input too long");

namespace {

const Error ErrHistoryForeign = Error::New(
    "local history invalid or belongs to another API URL or key; move history.json aside or run "
    "without --history");
const Error ErrHistoryOdd = Error::New("invalid local history; move history.json aside");
const Error ErrHistoryRoles = Error::New("invalid local history roles; move history.json aside");

Error DecodeMessages(std::string_view raw, std::vector<client::Message>* out) {
  return jsonx::DecodeArray(raw, out, [](std::string_view element, client::Message* m) {
    const jsonx::Field fields[] = {
        jsonx::TextField("role", &m->Role),
        jsonx::TextField("content", &m->Content),
    };
    return jsonx::DecodeObject(element, fields, false);
  });
}

}  // namespace

std::string CredentialScopeOf(std::string_view api_key) { return envelope::FingerprintOf(api_key); }

std::string EncodeHistory(const LocalHistory& h) {
  jsonx::Writer w;
  w.BeginObject();
  w.Key("version").Int(h.Version);
  w.Key("base_url").String(h.Base);
  w.Key("credential_scope").String(h.CredentialScope);
  w.Key("model").String(h.Model);
  w.Key("messages");
  if (h.Messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& m : h.Messages) {
      w.BeginObject().Key("role").String(m.Role).Key("content").String(m.Content).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Result<LocalHistory> LoadHistory(std::string_view data, std::string_view base,
                                 std::string_view scope) {
  LocalHistory h;
  h.Version = 0;
  const jsonx::Field fields[] = {
      jsonx::IntField("version", &h.Version),
      jsonx::TextField("base_url", &h.Base),
      jsonx::TextField("credential_scope", &h.CredentialScope),
      jsonx::TextField("model", &h.Model),
      {"messages", [&h](std::string_view v) { return DecodeMessages(v, &h.Messages); }},
  };
  auto whole = jsonx::Whole(data);
  if (!whole || jsonx::KindOf(*whole) != jsonx::Kind::kObject ||
      jsonx::DecodeObject(*whole, fields, false) || h.Version != 1 || h.Base != base ||
      h.CredentialScope != scope) {
    return Fail(ErrHistoryForeign);
  }
  if (h.Messages.size() % 2 != 0) {
    return Fail(ErrHistoryOdd);
  }
  for (std::size_t i = 0; i < h.Messages.size(); ++i) {
    if (h.Messages[i].Role != (i % 2 == 0 ? "user" : "assistant")) {
      return Fail(ErrHistoryRoles);
    }
  }
  return h;
}

std::string Transcript(std::string_view model, std::string_view system,
                       std::span<const client::Message> messages) {
  std::string out = fmt::format("# corvane conversation\n\nModel: {}\n", model);
  if (!system.empty()) {
    out += fmt::format("\n## system\n\n{}\n", system);
  }
  for (const auto& m : messages) {
    out += fmt::format("\n## {}\n\n{}\n", m.Role, m.Content);
  }
  return out;
}

std::pair<std::string, Error> ReadPromptLine(io::BufferedReader& in) {
  std::string line;
  for (;;) {
    auto [piece, err] = in.ReadSlice('\n');
    if (line.size() + piece.size() > kMaxPromptLine + 1 ||
        (line.size() + piece.size() > kMaxPromptLine && !piece.ends_with('\n'))) {
      return {std::string(), ErrInputTooLong};
    }
    line.append(piece);
    if (Is(err, io::ErrBufferFull)) {
      continue;
    }
    if (line.ends_with('\n')) {
      line.pop_back();
      if (line.ends_with('\r')) {
        line.pop_back();
      }
    }
    if (Is(err, io::ErrEOF) && !line.empty()) {
      return {std::move(line), {}};
    }
    return {std::move(line), err};
  }
}

}  // namespace corvane::cli
