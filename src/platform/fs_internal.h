#pragma once

#include <string>
#include <string_view>

// Helpers shared by fs.cc and the two implementations of fs.h; nothing outside fs uses them.
namespace corvane::fs::internal {

// dir and name joined with one "/" (Windows takes "/" as a separator as well).
std::string Join(const std::string& dir, const std::string& name);

// 16 lower-case hex digits from the secure random source, for temporary file names.
std::string RandomSuffix();

// kTempPrefix followed by exactly what RandomSuffix makes: 16 lower-case hex digits.
bool OurTempName(std::string_view name);

}  // namespace corvane::fs::internal
