#pragma once

#include <string>
#include <string_view>

// The block `corvane proxy` prints for the user to paste into the shell of a tool: where the
// proxy listens, how to point OpenAI SDKs, Anthropic SDKs, Claude Code and Codex at it, and
// a health check that reads the token from its private file.
namespace corvane::cli {

// os is the operating system the program is built for: "windows" gets PowerShell lines,
// every other value POSIX shell lines. Every line ends with a newline.
std::string ProxySetup(std::string_view os, std::string_view proxy_url, std::string_view base_url,
                       std::string_view kid, std::string_view transport, std::string_view token,
                       std::string_view token_path);

// s in single quotes for PowerShell: a single quote inside is doubled.
std::string PowerShellQuote(std::string_view s);
// s in single quotes for POSIX shells: a single quote inside becomes '\''.
std::string ShellQuote(std::string_view s);

}  // namespace corvane::cli
