#include "client/known_keys_file.h"

#include <fmt/format.h>

#include <array>

#include "platform/json_fields.h"
#include "platform/jsonx.h"
#include "platform/timefmt.h"

namespace corvane::client {
namespace {

Error DecodeKnownKey(std::string_view raw, KnownKey& key) {
  const std::array<jsonx::Field, 5> fields = {{
      jsonx::TextField("kid", &key.KID),
      jsonx::TextField("suite", &key.Suite),
      jsonx::TextField("public_key", &key.PublicKey),
      jsonx::TextField("fingerprint", &key.Fingerprint),
      {"pinned_at",
       [&](std::string_view v) -> Error {
         if (jsonx::IsNull(v)) {
           return {};
         }
         auto s = jsonx::String(v);
         if (!s) {
           return s.error();
         }
         auto t = timefmt::ParseRFC3339(*s);
         if (!t) {
           return t.error();
         }
         key.PinnedAt = *t;
         return {};
       }},
  }};
  return jsonx::DecodeObject(raw, fields, false);
}

// A pin file that cannot be told from an empty one would let the next key fetch pin whatever
// the gateway offers. Only the format this program writes is read: version 1 and a
// "gateways" object (members it does not know are ignored); anything else is damaged.
Error DecodeDoc(std::string_view text, KnownKeysFile& doc) {
  auto whole = jsonx::Whole(text);
  if (!whole) {
    return whole.error();
  }
  if (jsonx::KindOf(*whole) != jsonx::Kind::kObject) {
    return jsonx::ErrType;
  }
  bool has_version = false;
  bool has_gateways = false;
  const std::array<jsonx::Field, 2> fields = {{
      {"version",
       [&](std::string_view v) -> Error {
         auto n = jsonx::Int64(v);
         if (!n) {
           return n.error();
         }
         doc.Version = *n;
         has_version = true;
         return {};
       }},
      {"gateways",
       [&](std::string_view v) -> Error {
         doc.Gateways.clear();
         if (jsonx::KindOf(v) != jsonx::Kind::kObject) {
           return Error::New("\"gateways\" is not an object");
         }
         auto members = jsonx::Members(v);
         if (!members) {
           return members.error();
         }
         for (const auto& m : *members) {
           KnownKey key;
           if (Error err = DecodeKnownKey(m.Raw, key)) {
             return err;
           }
           doc.Gateways[m.Key] = std::move(key);  // of duplicates, the last one counts
         }
         has_gateways = true;
         return {};
       }},
  }};
  if (Error err = jsonx::DecodeObject(*whole, fields, false)) {
    return err;
  }
  if (!has_version || doc.Version != 1) {
    return Error::New(has_version ? fmt::format("unknown version {}", doc.Version)
                                  : std::string("no \"version\""));
  }
  if (!has_gateways) {
    return Error::New("no \"gateways\"");
  }
  return {};
}

}  // namespace

std::string EncodeKnownKeys(const KnownKeysFile& doc) {
  jsonx::Writer w(jsonx::Writer::Style::kIndent);
  w.BeginObject().Key("version").Int(1).Key("gateways").BeginObject();
  for (const auto& [base, key] : doc.Gateways) {
    w.Key(base).BeginObject();
    w.Key("kid").String(key.KID);
    w.Key("suite").String(key.Suite);
    w.Key("public_key").String(key.PublicKey);
    w.Key("fingerprint").String(key.Fingerprint);
    w.Key("pinned_at").String(timefmt::FormatRFC3339(key.PinnedAt));
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Take() + "\n";
}

Result<KnownKeysFile> DecodeKnownKeys(std::string_view text) {
  KnownKeysFile doc;
  if (Error err = DecodeDoc(text, doc)) {
    return Fail(err);
  }
  return doc;
}

}  // namespace corvane::client
