#include "client/config/settings.h"

#include <array>

#include "client/config/private_files.h"
#include "platform/fs.h"
#include "platform/json_fields.h"
#include "platform/jsonx.h"

namespace corvane::config {

const Error ErrInvalidConfig = Error::New("invalid config; run corvane init");
const Error ErrUnknownKeyStore = Error::New("unknown key store; run corvane init");
const Error ErrConfigNotJSON = Error::Wrap("config.json is not JSON", ErrInvalidConfig);
const Error ErrConfigTooDeep = Error::Wrap("config.json is nested too deeply", ErrInvalidConfig);

Result<std::optional<Settings>> Load(const std::string& dir) {
  auto data = Read(dir, kConfigFile);
  if (!data) {
    if (fs::IsNotExist(data.error())) {
      return std::optional<Settings>();
    }
    return Fail(data.error());
  }
  auto settings = Decode(*data);
  if (!settings) {
    return Fail(settings.error());
  }
  return std::optional<Settings>(std::move(*settings));
}

Result<Settings> Decode(std::string_view text) {
  // One object and nothing after it; a top-level value of another kind is refused here, not
  // silently read as empty settings.
  auto whole = jsonx::Whole(text);
  if (!whole) {
    return Fail(Is(whole.error(), jsonx::ErrTooDeep) ? ErrConfigTooDeep : ErrConfigNotJSON);
  }
  if (jsonx::KindOf(*whole) != jsonx::Kind::kObject) {
    return Fail(ErrInvalidConfig);
  }
  Settings s;
  std::string key_store;
  const std::array fields = {
      jsonx::IntField("max_tokens", &s.MaxTokens),
      jsonx::IntField("version", &s.Version),
      jsonx::TextField("base_url", &s.BaseURL),
      jsonx::BoolField("tor", &s.Tor),
      jsonx::TextField("socks", &s.SOCKS),
      jsonx::TextField("key_store", &key_store),
      jsonx::TextField("model", &s.Model),
  };
  if (jsonx::DecodeObject(*whole, fields, /*refuse_unknown=*/true)) {
    return Fail(ErrInvalidConfig);
  }
  if (s.Version != 1 || s.BaseURL.empty() || s.MaxTokens < 0) {
    return Fail(ErrInvalidConfig);
  }
  auto kind = ParseKeyStoreKind(key_store);
  if (!kind) {
    return Fail(ErrUnknownKeyStore);
  }
  s.KeyStore = *kind;
  return s;
}

std::string Encode(const Settings& s) {
  jsonx::Writer w(jsonx::Writer::Style::kIndent);
  w.BeginObject();
  if (s.MaxTokens != 0) {
    w.Key("max_tokens").Int(s.MaxTokens);
  }
  w.Key("version").Int(s.Version);
  w.Key("base_url").String(s.BaseURL);
  w.Key("tor").Bool(s.Tor);
  if (!s.SOCKS.empty()) {
    w.Key("socks").String(s.SOCKS);
  }
  w.Key("key_store").String(NameOf(s.KeyStore));
  if (!s.Model.empty()) {
    w.Key("model").String(s.Model);
  }
  w.EndObject();
  return w.Take() + "\n";
}

Error Save(const std::string& dir, Settings& settings) {
  settings.Version = 1;
  return Write(dir, kConfigFile, Encode(settings));
}

}  // namespace corvane::config
