/*
 * Holds the command table that dispatch, help, the manual and the completions all read. Each
 * command pairs a help text, whose {{base}}, {{default}} and {{choices NAME}} markers HelpText
 * fills, with a constant array of FlagSpec declarations and a row of kCommands. That row ties the
 * command word to its argument style, its needs, an optional no-key message, its interrupt
 * handling and its check, settled and run functions. Commands, FindCommand and TopLevelFlags
 * expose these constant arrays, which live for the whole program.
 */
#include "cli/command_table.h"

#include <algorithm>

#include "cli/balance.h"
#include "cli/chat.h"
#include "cli/doctor.h"
#include "cli/help_command.h"
#include "cli/init.h"
#include "cli/key.h"
#include "cli/models.h"
#include "cli/proxy.h"
#include "cli/usage.h"
#include "cli/version_command.h"

namespace corvane::cli {
namespace {

// Help texts. {{base}} and {{default}} are filled by HelpText for the build's default address,
// {{choices NAME}} with the words of the choice flag NAME.
constexpr std::string_view kInitHelp =
    "Usage: corvane init [--base-url URL] [--tor {{choices tor}}] [--socks HOST:PORT]\n"
    "                    [--key-stdin] [--key-store {{choices key-store}}]\n"
    "\n"
    "Guided setup: asks for the API URL and the key with hidden input, detects a local SOCKS\n"
    "listener on 9050/9150, tests a model, pins the gateway's sealing key and saves the\n"
    "settings as 0600 files. The key goes to the OS keychain by default (macOS Keychain, or the\n"
    "Linux Secret Service through secret-tool); file storage needs an explicit opt-in and\n"
    "warns at every start. Onion URLs need Tor, with no fallback. Plain http is refused except\n"
    "for .onion and loopback addresses.\n"
    "\n"
    "Examples:\n"
    "  corvane init\n"
    "  corvane init --base-url {{base}} --tor no\n"
    "  pass show corvane | corvane init --base-url http://<address>.onion/v1 --tor yes "
    "--key-stdin --key-store file\n";

// The doctor row declares no flags of its own ({} in its row), so the --base-url in its example is
// the global flag that comes with every command.
constexpr std::string_view kDoctorHelp =
    "Usage: corvane doctor\n"
    "\n"
    "Checks the configuration, connectivity, the external Tor SOCKS, the first-use pin, the\n"
    "models, account credits and usage, without generating a model answer or changing the\n"
    "pin. Its fixed fields redact addresses and secrets.\n"
    "\n"
    "Examples:\n"
    "  corvane doctor\n"
    "  corvane doctor --base-url {{base}}\n";

// {{choices sort}} is filled from the ChoiceSet behind the sort flag, so the words shown here stay
// the ones ReadChoice accepts; the models row's synopsis uses the same marker for the same reason.
constexpr std::string_view kModelsHelp =
    "Usage: corvane models [--filter TEXT] [--sort {{choices sort}}] [--reverse] "
    "[--json]\n"
    "\n"
    "The filter matches the model ID or display name, ignoring case. Sorting is ascending\n"
    "(context: largest first) and --reverse reverses it. Gateway prices include the fee; none\n"
    "is added. --json keeps the gateway's fields for the selected models. Plain model\n"
    "discovery is unsealed.\n"
    "\n"
    "Examples:\n"
    "  corvane models --filter llama --sort input\n"
    "  corvane models --sort context --json\n";

// -m and --model are one value in kChatFlags (WithSameAs), so the help can name them as
// alternatives: whichever is given last wins.
constexpr std::string_view kChatHelp =
    "Usage: corvane chat [-m ID] [--system TEXT] [--sealed] [--stream] [--interactive]\n"
    "                    [--history] [--no-markdown] [--max-tokens N] [--key-stdin] [prompt]\n"
    "\n"
    "--max-tokens is a positive output limit, reasoning included, for every turn; it overrides\n"
    "max_tokens of the private config.json. -m ID or --model ID picks the model; the default\n"
    "is CORVANE_MODEL, then the model saved by init.\n"
    "On a terminal, no prompt starts a sealed, streaming interactive chat; piped stdin sends\n"
    "one prompt, and --interactive forces the interactive chat. One-shot requests use --sealed\n"
    "and --stream explicitly. Interactive commands: /model [fuzzy query], /new, /save FILE,\n"
    "/help, /quit. Ctrl-C cancels one answer and keeps the chat open. Markdown bold and code\n"
    "blocks are styled only on terminals.\n"
    "History stays in memory unless --history opts in to a local 0600 history file, which the\n"
    "next --history run resumes. --key-stdin reads the key from the first line of a pipe and\n"
    "needs a prompt argument.\n"
    "\n"
    "Examples:\n"
    "  corvane chat -m vendor/model\n"
    "  corvane chat --sealed --stream -m vendor/model \"Explain this error\"\n"
    "  cat question.txt | corvane chat --sealed -m vendor/model\n"
    "  corvane chat --history -m vendor/model\n"
    "  pass show corvane | corvane chat --key-stdin --sealed -m vendor/model "
    "\"Explain this error\"\n";

// Key has no check or settled function in its row, so after its flags are parsed only its needs
// (kClient) are resolved before KeyCommand runs.
constexpr std::string_view kKeyHelp =
    "Usage: corvane key [--repin] [--json]\n"
    "\n"
    "Fetches the gateway's sealing key and compares it with the local pin. First use pins it;\n"
    "a changed key is refused. Compare the fingerprint over another trusted path before\n"
    "--repin. This beta uses trust on first use, not offline signed manifests.\n"
    "\n"
    "Examples:\n"
    "  corvane key\n"
    "  corvane key --repin\n";

constexpr std::string_view kProxyHelp =
    "Usage: corvane proxy [--listen 127.0.0.1:PORT]\n"
    "\n"
    "Serves sealed Chat Completions, Responses and Messages plus model discovery, and prints\n"
    "copyable setup for SDKs, Claude Code and Codex with a private local token. GET /healthz is\n"
    "a local liveness check and needs the token too. Ctrl-C or SIGTERM gives running requests\n"
    "5 seconds to finish, then closes them.\n"
    "\n"
    "Examples:\n"
    "  corvane proxy\n"
    "  corvane proxy --listen 127.0.0.1:8788\n";

// Balance needs a keyed client, so a run without a key gets the general no-key failure, since its
// row leaves NoKey empty.
constexpr std::string_view kBalanceHelp =
    "Usage: corvane balance [--json] [--key-stdin]\n"
    "\n"
    "Reads the available balance, held funds and total spending from GET /v1/credits. Amounts\n"
    "are exact US dollars. Uses the configured key and Tor settings, or with --key-stdin a\n"
    "piped key for this one command.\n"
    "\n"
    "Examples:\n"
    "  corvane balance\n"
    "  corvane balance --json\n";

// The 92-day window, the 1 to 500 limit and the default of 50 are written here, in the flag usages
// and in the row's summary by hand; nothing derives them from one another, so a change must touch
// each place.
constexpr std::string_view kUsageHelp =
    "Usage: corvane usage [--from DAY] [--to DAY] [--limit N] [--offset N] [--json]\n"
    "                     [--key-stdin]\n"
    "\n"
    "Reads usage per UTC day and model from GET /v1/usage. Dates are inclusive, at most 92\n"
    "days, by default the last 30 UTC days. The limit is 1 to 500, default 50; the table prints\n"
    "the command for the next page when more rows remain. Uses the configured key and Tor\n"
    "settings (--key-stdin: a piped key for this one command). --json keeps the gateway's\n"
    "reply.\n"
    "\n"
    "Examples:\n"
    "  corvane usage\n"
    "  corvane usage --from 2026-10-01 --to 2026-10-22 --json\n";

// The example uses the top-level --version from TopLevelFlags rather than the command word; the
// version command itself takes kRaw arguments, so words after it are not parsed as flags.
constexpr std::string_view kVersionHelp =
    "Usage: corvane version\n"
    "\n"
    "Prints the build version.\n"
    "\n"
    "Example:\n"
    "  corvane --version\n";

// This list of topics is written out by hand; a command added to kCommands must be added here as
// well.
constexpr std::string_view kHelpHelp =
    "Usage: corvane help [command]\n"
    "\n"
    "Shows the help of one command: init, doctor, models, chat, key, proxy, balance, usage,\n"
    "version, help.\n"
    "\n"
    "Examples:\n"
    "  corvane help\n"
    "  corvane help chat\n";

// The commands' own flags. Each placeholder is the one the command's help text writes after
// the flag; the global flags (--base-url, --key-stdin) come with every command. Choices are
// read in the order declared here, before the command's own check.
constexpr FlagSpec kInitFlags[] = {
    OneOf("key-store", kKeyStoreChoices, "keychain, file (explicit opt-in), or env", "keychain"),
    OneOf("tor", kTorChoices, "yes or no (onion requires yes)"),
    Valued(FlagKind::kText, "socks", "HOST:PORT",
           "external Tor SOCKS address; auto-detect 9050/9150"),
};

// Sort falls back to the word "id", so ReadChoices always has a word to read for it, and reverse
// only inverts the order that sort picks.
constexpr FlagSpec kModelsFlags[] = {
    Switch("json", "print selected models with gateway JSON fields"),
    Valued(FlagKind::kText, "filter", "TEXT", "filter ID or name (case-insensitive)"),
    OneOf("sort", kSortChoices, "sort by id, input, output, or context", "id"),
    Switch("reverse", "reverse sort order"),
};

// Both m and model take their default from CORVANE_MODEL; model names m in SameAs, so FlagValues
// stores both in m's slot, and IsSet on either reports a use of either. m is declared first, so it
// is the slot's first declaration.
constexpr FlagSpec kChatFlags[] = {
    Valued(FlagKind::kText, "m", "ID", "model id (env CORVANE_MODEL)")
        .WithFallbackEnv("CORVANE_MODEL"),
    Valued(FlagKind::kText, "model", "ID", "model id (env CORVANE_MODEL)")
        .WithFallbackEnv("CORVANE_MODEL")
        .WithSameAs("m"),
    Valued(FlagKind::kText, "system", "TEXT", "system message"),
    Valued(FlagKind::kNumber, "max-tokens", "N",
           "maximum output tokens, including reasoning (config max_tokens)"),
    Switch("interactive", "force the interactive REPL"),
    Switch("history", "opt in to local history (0600)"),
    Switch("no-markdown", "disable terminal markdown styling"),
    Switch("sealed", "seal the request to the gateway's pinned key"),
    Switch("stream", "print the answer as it is generated"),
};

// Neither switch takes a value, so both default to off.
constexpr FlagSpec kKeyFlags[] = {
    Switch("repin", "replace a pinned key that changed"),
    Switch("json", "print the key and the pin result as JSON"),
};

// The fallback must stay equal to the address in the proxy row's summary, which states the default
// as text.
constexpr FlagSpec kProxyFlags[] = {
    Valued(FlagKind::kText, "listen", "127.0.0.1:PORT", "address to listen on", "127.0.0.1:8787"),
};

// Balance declares only json; --key-stdin in its help is the global flag.
constexpr FlagSpec kBalanceFlags[] = {
    Switch("json", "print the gateway's JSON"),
};

// from and to have no fallback, so they read as empty text when not given and the command picks
// its own default days; offset's empty fallback reads as 0 and limit's "50" is parsed as a number.
constexpr FlagSpec kUsageFlags[] = {
    Switch("json", "print the gateway's JSON"),
    Valued(FlagKind::kText, "from", "DAY",
           "first UTC day (YYYY-MM-DD; defaults to 29 days before to)"),
    Valued(FlagKind::kText, "to", "DAY", "last UTC day (YYYY-MM-DD; defaults to today)"),
    Valued(FlagKind::kNumber, "limit", "N", "daily model totals per page (1-500)", "50"),
    Valued(FlagKind::kNumber, "offset", "N", "paging offset"),
};

// The only flag accepted before the command word that is not global.
constexpr FlagSpec kTopLevelFlags[] = {
    Switch("version", "print the version and exit"),
};

// Used as the proxy row's NoKey: for a kKeyedClient command a run without a key reports this as a
// usage error in place of the general no-key failure.
constexpr std::string_view kProxyNoKey =
    "proxy needs an upstream API key; run corvane init, or set CORVANE_API_KEY";

// Each row: name, synopsis, summary, help, flags, arguments, needs, no_key, owns_interrupts,
// check, settled, run.
constexpr Command kCommands[] = {
    {"init", "init", "guided setup, connection test and first-use key pin", kInitHelp, kInitFlags,
     Arguments::kNone, Needs::kNothing, "", false, &CheckInit, nullptr, &InitCommand},
    {"doctor",
     "doctor",
     "config, Tor, connection, pin and model diagnostics",
     kDoctorHelp,
     {},
     Arguments::kNone,
     Needs::kNothing,
     "",
     false,
     nullptr,
     nullptr,
     &DoctorCommand},
    {"models", "models [--filter TEXT] [--sort {{choices sort}}] [--reverse] [--json]",
     "model prices per 1M tokens (fee included)", kModelsHelp, kModelsFlags, Arguments::kNone,
     Needs::kClient, "", false, nullptr, nullptr, &ModelsCommand},
    // The chat keeps interrupts for itself: Ctrl-C stops one answer, not the chat. Its model is
    // checked once the settings are read.
    {"chat", "chat [flags] [prompt]", "interactive on a terminal; accepts piped prompts", kChatHelp,
     kChatFlags, Arguments::kWords, Needs::kKeyedClient, "", true, &CheckChat, &CheckChatModel,
     &ChatCommand},
    {"key", "key [--repin] [--json]", "show and check the gateway's sealing key", kKeyHelp,
     kKeyFlags, Arguments::kNone, Needs::kClient, "", false, nullptr, nullptr, &KeyCommand},
    // The proxy relays with the user's key, and says so in its own words when there is none.
    {"proxy", "proxy [--listen ADDR]", "local sealing endpoint (default 127.0.0.1:8787)",
     kProxyHelp, kProxyFlags, Arguments::kNone, Needs::kKeyedClient, kProxyNoKey, false,
     &CheckProxy, nullptr, &ProxyCommand},
    {"balance", "balance [--json]", "available balance, held funds and total spending in USD",
     kBalanceHelp, kBalanceFlags, Arguments::kNone, Needs::kKeyedClient, "", false, nullptr,
     nullptr, &BalanceCommand},
    {"usage", "usage [--from DAY] [--to DAY] [--limit N] [--offset N] [--json]",
     "daily model usage, at most 92 UTC days", kUsageHelp, kUsageFlags, Arguments::kNone,
     Needs::kKeyedClient, "", false, &CheckUsage, nullptr, &UsageCommand},
    {"version",
     "version",
     "print the version (--version does the same)",
     kVersionHelp,
     {},
     Arguments::kRaw,
     Needs::kNothing,
     "",
     false,
     nullptr,
     nullptr,
     &VersionCommand},
    {"help",
     "help [command]",
     "command help and examples",
     kHelpHelp,
     {},
     Arguments::kRaw,
     Needs::kNothing,
     "",
     false,
     nullptr,
     nullptr,
     &HelpCommand},
};

}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const Command> Commands() { return kCommands; }

// A linear search over the rows comparing Name exactly: "chat" finds the chat row, "Chat" or an
// empty name yields nullptr.
const Command* FindCommand(std::string_view name) {
  // The projection &Command::Name compares each row's command word with name.
  auto it = std::ranges::find(kCommands, name, &Command::Name);
  return it == std::end(kCommands) ? nullptr : &*it;
}

// A span over the static kTopLevelFlags array, valid for the whole program.
std::span<const FlagSpec> TopLevelFlags() { return kTopLevelFlags; }

}  // namespace corvane::cli
