#pragma once

#include <string_view>

namespace corvane {

// The build version: eight lower-case hex digits ("00000000" outside a git checkout).
std::string_view BuildVersion();

// The built-in default API base URL fixed at build time; may be empty. Code that must be
// testable with another default takes it as a parameter instead of calling this.
std::string_view BuildDefaultBaseURL();

}  // namespace corvane
