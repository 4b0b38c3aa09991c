#include "cli/help.h"

#include <utility>
#include <vector>

#include "client/base_url.h"

namespace corvane::cli {
namespace {

// Summaries of the command list start in column 32, descriptions of global flags and
// environment variables in column 25 (columns counted from 1).
constexpr std::size_t kCommandColumn = 32;
constexpr std::size_t kFlagColumn = 25;

struct Row {
  std::string_view left;
  std::vector<std::string_view> right;  // one entry per line
};

// "  left" padded so that the first right line starts in column; a left side too long for
// that puts the right side alone on the next lines. Continuation lines start in column.
void AppendRows(std::string& out, const std::vector<Row>& rows, std::size_t column) {
  const std::string indent(column - 1, ' ');
  for (const Row& row : rows) {
    std::string line = "  ";
    line += row.left;
    if (line.size() + 1 <= column - 1) {
      line.resize(column - 1, ' ');
    } else {
      out += line;
      out += '\n';
      line = indent;
    }
    for (std::size_t i = 0; i < row.right.size(); ++i) {
      if (i > 0) {
        line = indent;
      }
      line += row.right[i];
      out += line;
      out += '\n';
    }
  }
}

std::string BuildTopLevelHelp() {
  std::string out =
      "corvane: client for the corvane API (beta)\n"
      "\n"
      "Usage: corvane [--base-url URL] [--key-stdin] <command> [flags] [args]\n"
      "\n"
      "Commands:\n";
  AppendRows(out,
             {
                 {"init", {"guided setup, connection test and first-use key pin"}},
                 {"doctor", {"config, Tor, connection, pin and model diagnostics"}},
                 {"models [--filter TEXT] [--sort id|input|output|context] [--reverse] [--json]",
                  {"model prices per 1M tokens (fee included)"}},
                 {"chat [flags] [prompt]", {"interactive on a terminal; accepts piped prompts"}},
                 {"key [--repin] [--json]", {"show and check the gateway's sealing key"}},
                 {"proxy [--listen ADDR]", {"local sealing endpoint (default 127.0.0.1:8787)"}},
                 {"balance [--json]", {"available balance, held funds and total spending in USD"}},
                 {"usage [--from DAY] [--to DAY] [--limit N] [--offset N] [--json]",
                  {"daily model usage, at most 92 UTC days"}},
                 {"version", {"print the version (--version does the same)"}},
                 {"help [command]", {"command help and examples"}},
             },
             kCommandColumn);
  out += "\nGlobal flags (before or after the command):\n";
  AppendRows(out,
             {
                 {"--base-url URL",
                  {"API URL, including /v1; overrides CORVANE_BASE_URL and saved settings"}},
                 {"--key-stdin",
                  {"read the API key from the first line of a pipe, for this one",
                   "command (never argv); init saves it, other commands only use it"}},
             },
             kFlagColumn);
  out +=
      "\n"
      "Examples:\n"
      "  corvane init\n"
      "  corvane doctor\n"
      "  corvane models --filter llama --sort input\n"
      "  corvane chat -m vendor/model\n"
      "  corvane chat --sealed --stream -m vendor/model \"Explain this error\"\n"
      "  corvane proxy\n"
      "\n"
      "Environment (flags override environment, which overrides saved settings):\n";
  AppendRows(out,
             {
                 {"CORVANE_BASE_URL", {"API URL, including /v1{{default}}"}},
                 {"CORVANE_API_KEY", {"explicit headless key override; never shown in help"}},
                 {"CORVANE_MODEL", {"default chat model"}},
                 {"CORVANE_CONFIG_DIR", {"private settings directory (default ~/.config/corvane)"}},
             },
             kFlagColumn);
  // Longer than the column allows; written with two spaces after the names instead.
  out += "  HTTPS_PROXY, HTTP_PROXY  alternative Tor route, e.g. socks5h://127.0.0.1:9050\n";
  AppendRows(out, {{"NO_COLOR", {"disable terminal styling"}}}, kFlagColumn);
  out +=
      "\n"
      "Tor: `corvane init --tor yes` is recommended; it saves a SOCKS5h route to the local Tor\n"
      "and detects port 9050 or 9150. For a single command, HTTPS_PROXY=socks5h://127.0.0.1:9050\n"
      "does the same. An .onion API URL with neither uses socks5h://127.0.0.1:9050; onion\n"
      "addresses never fall back to a direct connection.\n"
      "\n"
      "Run `corvane help <command>` for examples. corvane sends no telemetry. Chat stays in\n"
      "memory unless --history or /save is requested. Sealing uses first-use key pinning, not a\n"
      "signed manifest; the website's /p/sealed page describes the sealing boundary.\n";
  return out;
}

constexpr std::string_view kInitHelp =
    "Usage: corvane init [--base-url URL] [--tor yes|no] [--socks HOST:PORT]\n"
    "                    [--key-stdin] [--key-store keychain|file|env]\n"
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

constexpr std::string_view kModelsHelp =
    "Usage: corvane models [--filter TEXT] [--sort id|input|output|context] [--reverse] "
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

constexpr std::string_view kVersionHelp =
    "Usage: corvane version\n"
    "\n"
    "Prints the build version.\n"
    "\n"
    "Example:\n"
    "  corvane --version\n";

constexpr std::string_view kHelpHelp =
    "Usage: corvane help [command]\n"
    "\n"
    "Shows the help of one command: init, doctor, models, chat, key, proxy, balance, usage,\n"
    "version, help.\n"
    "\n"
    "Examples:\n"
    "  corvane help\n"
    "  corvane help chat\n";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

const std::string& TopLevelHelp() {
  static const std::string text = BuildTopLevelHelp();
  return text;
}

const std::map<std::string, std::string, std::less<>>& HelpTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"init", std::string(kInitHelp)},       {"doctor", std::string(kDoctorHelp)},
      {"models", std::string(kModelsHelp)},   {"chat", std::string(kChatHelp)},
      {"key", std::string(kKeyHelp)},         {"proxy", std::string(kProxyHelp)},
      {"balance", std::string(kBalanceHelp)}, {"usage", std::string(kUsageHelp)},
      {"version", std::string(kVersionHelp)}, {"help", std::string(kHelpHelp)},
  };
  return table;
}

std::string HelpText(std::string_view text, std::string_view builtin) {
  std::string out(text);
  auto checked = client::CheckBuildBaseURL(builtin);
  if (checked && !checked->empty()) {
    ReplaceAll(out, "{{base}}", *checked);
    ReplaceAll(out, "{{default}}", " (default " + *checked + ")");
  } else {
    ReplaceAll(out, "{{base}}", kExampleBaseURL);
    ReplaceAll(out, "{{default}}", "");
  }
  return out;
}

}  // namespace corvane::cli
