/*
 * Implements Header storage and two helpers for header names and values. Each name is stored once
 * in entries_ in canonical form, with its values in arrival order, and index_ maps the
 * ASCII-lower-cased name to that entry's position. Find, Get, Values, Set and Add all go through
 * index_, while Del must renumber it after erasing.
 */
#include "platform/http/header.h"

#include "platform/text.h"

namespace corvane::http {
namespace {

// HTTP token characters: ASCII letters, digits and the listed punctuation. A space, a colon, a
// control byte or any byte from 0x7f up makes CanonicalHeaderKey return the name unchanged.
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

std::string MediaType(std::string_view content_type) {
  return text::ToLowerASCII(text::TrimSpace(content_type.substr(0, content_type.find(';'))));
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  // Casing depends on the byte before: for example "content-TYPE" gives "Content-Type", since 'c'
  // is raised and each letter after "-" is raised while every other letter is lowered.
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

namespace {

// Only A-Z are lowered, so keys that differ only in ASCII case share one index entry, and other
// bytes are kept as they are.
std::string FoldKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

}  // namespace

std::size_t Header::Find(std::string_view name) const {
  auto it = index_.find(FoldKey(name));
  return it == index_.end() ? std::string::npos : it->second;
}

void Header::Append(std::string_view name, std::string value) {
  // The new entry's position is the current size. Set and Add call this only after Find missed, so
  // the key is never already in index_.
  index_.emplace(FoldKey(name), entries_.size());
  entries_.emplace_back(CanonicalHeaderKey(name), std::vector<std::string>{std::move(value)});
}

std::string Header::Get(std::string_view name) const {
  std::size_t i = Find(name);
  if (i == std::string::npos || entries_[i].second.empty()) {
    return "";
  }
  return entries_[i].second.front();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  std::size_t i = Find(name);
  return i == std::string::npos ? nullptr : &entries_[i].second;
}

void Header::Set(std::string_view name, std::string value) {
  std::size_t i = Find(name);
  if (i == std::string::npos) {
    Append(name, std::move(value));
  } else {
    entries_[i].second.assign(1, std::move(value));
  }
}

void Header::Add(std::string_view name, std::string value) {
  std::size_t i = Find(name);
  if (i == std::string::npos) {
    Append(name, std::move(value));
  } else {
    entries_[i].second.push_back(std::move(value));
  }
}

void Header::Del(std::string_view name) {
  auto it = index_.find(FoldKey(name));
  if (it == index_.end()) {
    return;
  }
  std::size_t i = it->second;
  index_.erase(it);
  // Erasing shifts every later entry down by one, so their index positions drop too: deleting
  // position 1 of three moves the entry at 2 to 1.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  for (auto& [key, pos] : index_) {
    if (pos > i) {
      --pos;
    }
  }
}

}  // namespace corvane::http
