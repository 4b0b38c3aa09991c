#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/globals.h"
#include "client/config/settings.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"

namespace corvane::cli {

// Where the API key in use came from.
enum class KeySource {
  kNone,         // no key
  kEnvironment,  // CORVANE_API_KEY
  kPipe,         // piped to --key-stdin
  kSaved,        // saved by corvane init
  kEntered,      // typed at corvane init's hidden prompt
};

// How messages name a key's source (with what to do about a saved one); empty for kNone.
std::string_view KeySourceText(KeySource source);

// What one run has decided: the saved settings, the address in use and where it and the key
// came from, and the limit of the request now running. The failure reporter reads only this
// (and the environment), so a failure says what the run knew when it failed; fields not yet
// decided keep their empty values. Owned by the run; not thread-safe.
struct RunContext {
  config::Settings settings;  // the saved settings once loaded
  bool settings_loaded = false;
  std::string config_dir;  // the private settings directory in use
  // Warnings about the loaded settings (no "corvane: warning: " prefix), in the order found;
  // whoever loads the settings decides whether and when to print them.
  std::vector<std::string> settings_warnings;
  std::string base;                            // normalised API base URL in use
  BaseSource base_source = BaseSource::kNone;  // where base came from
  KeySource key_source = KeySource::kNone;     // where the API key came from
  Clock::duration limit{};                     // time limit of the request now running

  // The saved Tor SOCKS address when Tor is on, else empty.
  std::string SavedSOCKS() const { return settings.Tor ? settings.SOCKS : std::string(); }
};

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
