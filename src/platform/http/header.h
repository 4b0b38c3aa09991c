#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::http {

// The canonical form of a header name: the first letter and each letter after "-" upper
// case, the rest lower case. A name with a byte that is not a token character is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The media type of a Content-Type value: the part before any parameters, trimmed of white
// space and in ASCII lower case (" Text/Event-Stream ; charset=utf-8" gives
// "text/event-stream"). The value is not checked: any text gives some result.
std::string MediaType(std::string_view content_type);

// HTTP header fields: names stored canonical, lookup case-insensitive, several values per
// name in the order received. Iteration order is the order names were first added.
//
// A request's header block comes from the peer, so lookup must not grow with the number of
// names: an index keyed by the ASCII-lower-cased name keeps Get, Add and Set at constant
// expected cost, and a whole block of n fields is stored in O(n). Del is linear (it renumbers
// the index); nothing calls it per received field.
class Header {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  // Replaces all values of name with value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  // Position of name in entries_, or npos.
  std::size_t Find(std::string_view name) const;
  void Append(std::string_view name, std::string value);

  std::vector<Entry> entries_;
  // Lower-cased name -> position in entries_.
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace corvane::http
