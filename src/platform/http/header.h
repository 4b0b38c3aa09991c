#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

// The canonical form of a header name: the first letter and each letter after "-" upper
// case, the rest lower case. A name with a byte that is not a token character is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// HTTP header fields: names stored canonical, lookup case-insensitive, several values per
// name in the order received. Iteration order is the order names were first added.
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
  std::vector<Entry>::iterator Find(std::string_view name);
  std::vector<Entry>::const_iterator Find(std::string_view name) const;

  std::vector<Entry> entries_;
};

}  // namespace corvane::http
