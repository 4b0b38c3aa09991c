#include "platform/http/header.h"

#include <algorithm>

#include "platform/text.h"

namespace corvane::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::vector<Header::Entry>::iterator Header::Find(std::string_view name) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& e) { return text::EqualFoldASCII(e.first, name); });
}

std::vector<Header::Entry>::const_iterator Header::Find(std::string_view name) const {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& e) { return text::EqualFoldASCII(e.first, name); });
}

std::string Header::Get(std::string_view name) const {
  auto it = Find(name);
  if (it == entries_.end() || it->second.empty()) {
    return "";
  }
  return it->second.front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = Find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view name, std::string value) {
  auto it = Find(name);
  if (it == entries_.end()) {
    entries_.emplace_back(CanonicalHeaderKey(name), std::vector<std::string>{std::move(value)});
  } else {
    it->second.assign(1, std::move(value));
  }
}

void Header::Add(std::string_view name, std::string value) {
  auto it = Find(name);
  if (it == entries_.end()) {
    entries_.emplace_back(CanonicalHeaderKey(name), std::vector<std::string>{std::move(value)});
  } else {
    it->second.push_back(std::move(value));
  }
}

void Header::Del(std::string_view name) {
  auto it = Find(name);
  if (it != entries_.end()) {
    entries_.erase(it);
  }
}

}  // namespace corvane::http
