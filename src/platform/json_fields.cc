#include "platform/json_fields.h"

namespace corvane::jsonx {
namespace {

// Binds key to a decoder whose value, unless null, is moved into *out.
template <typename T, typename Decode>
Field Nullable(std::string_view key, T* out, Decode decode) {
  return {key, [out, decode](std::string_view raw) -> Error {
            if (IsNull(raw)) {
              return {};
            }
            auto v = decode(raw);
            if (!v) {
              return v.error();
            }
            *out = std::move(*v);
            return {};
          }};
}

}  // namespace

Field TextField(std::string_view key, std::string* out) { return Nullable(key, out, String); }

Field IntField(std::string_view key, std::int64_t* out) { return Nullable(key, out, Int64); }

Field BoolField(std::string_view key, bool* out) { return Nullable(key, out, Bool); }

}  // namespace corvane::jsonx
