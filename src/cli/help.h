#pragma once

#include <map>
#include <string>
#include <string_view>

namespace corvane::cli {

// Stands for {{base}} in help texts when the build has no usable default API URL: https, a
// reserved example host, path /v1.
inline constexpr std::string_view kExampleBaseURL = "https://gateway.example/v1";

// The top-level help text, before HelpText.
const std::string& TopLevelHelp();

// The per-command help texts (before HelpText), one per command of the command table.
const std::map<std::string, std::string, std::less<>>& HelpTable();

// Fills {{base}} and {{default}} according to the built-in default API URL: with a default
// that passes the build check, {{base}} is that URL and {{default}} " (default URL)";
// otherwise {{base}} is kExampleBaseURL and {{default}} is empty.
std::string HelpText(std::string_view text, std::string_view builtin);

}  // namespace corvane::cli
