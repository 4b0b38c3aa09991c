#pragma once

#include <string>
#include <string_view>

namespace corvane::cli {

// Stands for {{base}} in help texts when the build has no usable default API URL: https, a
// reserved example host, path /v1.
inline constexpr std::string_view kExampleBaseURL = "https://gateway.example/v1";

// The top-level help text, before HelpText; its command list comes from the command table.
const std::string& TopLevelHelp();

// Fills {{choices NAME}} with the words of the command table's choice flag NAME joined by "|"
// ("yes|no"), as the flag's choice set lists them.
std::string FillChoices(std::string_view text);

// Fills {{choices NAME}} as FillChoices does, and {{base}} and {{default}} according to the
// built-in default API URL: with a default that passes the build check, {{base}} is that URL and
// {{default}} " (default URL)"; otherwise {{base}} is kExampleBaseURL and {{default}} is empty.
std::string HelpText(std::string_view text, std::string_view builtin);

}  // namespace corvane::cli
