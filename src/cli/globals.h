#pragma once

#include <span>
#include <string>

#include "cli/command_flags.h"
#include "platform/flags.h"

namespace corvane::cli {

// Where the API address in use came from. Messages that advise a change name this place.
enum class BaseSource {
  kNone,         // given nowhere: the built-in default (or nothing) applies
  kFlag,         // --base-url
  kEnvironment,  // CORVANE_BASE_URL
  kSaved,        // the saved settings
  kInitPrompt,   // typed at corvane init's prompt
};

// Where the API key in use came from.
enum class KeySource {
  kNone,         // no key
  kEnvironment,  // CORVANE_API_KEY
  kPipe,         // piped to --key-stdin
  kSaved,        // saved by corvane init
  kEntered,      // typed at corvane init's hidden prompt
};

// Values of the global flags. One Globals is made per run and shared by the top-level flag
// set and the running command's set, so a global flag given both before and after the
// command keeps the value parsed last.
struct Globals {
  std::string BaseURL;    // --base-url, else CORVANE_BASE_URL
  std::string APIKey;     // CORVANE_API_KEY (no flag: a key never travels in argv)
  bool KeyStdin = false;  // --key-stdin
  cli::BaseSource BaseSource = BaseSource::kNone;
  cli::KeySource KeySource = KeySource::kNone;  // where api_key came from

  // Defines the global flags (GlobalFlags) on set. The set keeps references into this Globals,
  // which must outlive it. Current values stay as the defaults, so registering on a second
  // set does not undo what the first one parsed.
  void Register(flags::FlagSet& set);
};

// The flags every command takes, before or after its word: --base-url and --key-stdin.
std::span<const FlagSpec> GlobalFlags();

// The value behind --base-url: stores the text and records the flag as its source. Never
// fails; its text form is empty so that no default is shown.
class BaseURLFlag : public flags::Value {
 public:
  explicit BaseURLFlag(Globals& globals) : globals_(globals) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return {}; }

 private:
  Globals& globals_;
};

}  // namespace corvane::cli
