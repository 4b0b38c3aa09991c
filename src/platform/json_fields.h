#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/jsonx.h"

// Ready-made members for DecodeObject that store a plain value. A JSON null leaves the target
// as it is, like an absent member; a value of another kind fails with the decoder's error and
// leaves the target unchanged.
namespace corvane::jsonx {

Field TextField(std::string_view key, std::string* out);
Field IntField(std::string_view key, std::int64_t* out);
Field BoolField(std::string_view key, bool* out);

// Decodes an array into *out, replacing what it held; null leaves it empty. decode(element, &item)
// reads each element into a fresh T; the first failure is returned as it is.
template <typename T, typename Decode>
Error DecodeArray(std::string_view raw, std::vector<T>* out, Decode decode) {
  out->clear();
  if (IsNull(raw)) {
    return {};
  }
  auto elements = Elements(raw);
  if (!elements) {
    return elements.error();
  }
  for (std::string_view element : *elements) {
    T item;
    if (Error err = decode(element, &item)) {
      return err;
    }
    out->push_back(std::move(item));
  }
  return {};
}

}  // namespace corvane::jsonx
