#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/jsonx.h"

// Ready-made members for DecodeObject that store a plain value. A JSON null leaves the target
// as it is, like an absent member; a value of another kind fails with the decoder's error and
// leaves the target unchanged.
namespace corvane::jsonx {

Field TextField(std::string_view key, std::string* out);
Field IntField(std::string_view key, std::int64_t* out);
Field BoolField(std::string_view key, bool* out);

}  // namespace corvane::jsonx
