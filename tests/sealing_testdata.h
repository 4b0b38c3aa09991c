#pragma once

// Helpers for the tests that read the known-answer files in tests/data (RFC 9180, Wycheproof).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace corvane::testing {

inline std::string FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The parsed JSON file below the test-data directory, or nothing when it cannot be read.
inline std::optional<boost::json::value> LoadTestdata(const std::string& relative) {
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/" + relative, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ss.str());
}

inline std::string Str(const boost::json::value& v, std::string_view key) {
  return std::string(v.as_object().at(key).as_string());
}

// Loads the file into var, or fails the test: the files are part of the repository, so a
// missing one is a broken checkout, never a reason to pass without the known-answer checks.
#define CORVANE_LOAD_TESTDATA(var, relative)                                             \
  auto var##_opt = ::corvane::testing::LoadTestdata(relative);                           \
  ASSERT_TRUE(var##_opt.has_value())                                                     \
      << "test data " << (relative) << " not found under " CORVANE_TESTDATA_DIR;         \
  const boost::json::value& var = *var##_opt

}  // namespace corvane::testing
