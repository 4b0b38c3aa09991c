#pragma once

#include <optional>

#include "cli/command_table.h"
#include "platform/context.h"

namespace corvane::cli {

// corvane init: guided set-up, connection test and first-use key pin. Returns the exit status.
int InitCommand(Invocation& call, const Context& ctx);

// The flags' own checks, before anything is asked: --socks, and a piped key that is not a
// terminal (dispatch has read --key-store and --tor against their choices).
std::optional<int> CheckInit(const Invocation& call);

// The words of --key-store: the key stores' names, in the order of config::KeyStoreKinds, each
// with its config::KeyStoreKind. A new store there is a new word here, in the help, the manual
// and the completions.
extern const ChoiceSet kKeyStoreChoices;

// The words of --tor, and of the answer to init's question: yes (1) or no (0), in any case.
extern const ChoiceSet kTorChoices;

}  // namespace corvane::cli
