#pragma once

#include <string>
#include <string_view>

#include "cli/globals.h"
#include "platform/error.h"
#include "platform/io.h"

namespace corvane::cli {

// No API address was given and the build has none: the client stands on the placeholder.
extern const Error ErrNoAddress;

// Marks a failure of LoadSettings that lies in config.json itself (its text, its mode, or
// reading it), as opposed to the key or the route.
extern const Error ErrSettingsFile;

// The longest line ReadInput accepts.
inline constexpr std::size_t kMaxInputLine = 8192;

// How to change an address that came from source; url fills both places of the advice.
std::string SourceFix(BaseSource source, std::string_view url, bool is_default);

// The refusal of plain http to url, as a usage error naming the address's source.
Error CleartextError(std::string_view url, BaseSource source);

// Turns a refused base URL (BaseURLError) into a usage error with advice; any other error is
// returned unchanged.
Error BaseURLRefusal(const Error& err, BaseSource source, std::string_view builtin);

// What is wrong with the text of config.json, for an error of config::Load: "is too large
// (over 16 MiB)", "is nested too deeply", "is not JSON" or "does not hold valid settings".
// Empty when the file's text is not the problem (unsafe permissions, a link, a read error).
std::string_view ConfigTextProblem(const Error& err);

// One line from in, read a byte at a time so that nothing after its newline is consumed;
// trimmed of surrounding white space. ErrEOF for an empty input; "input is too long" past
// kMaxInputLine bytes.
Result<std::string> ReadInput(io::Reader& in);

}  // namespace corvane::cli
