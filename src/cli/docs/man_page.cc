#include "cli/docs/man_page.h"

#include <algorithm>
#include <set>
#include <vector>

namespace corvane::cli::docs {
namespace {

// Paragraphs of a help text: runs of lines between blank lines.
std::vector<std::vector<std::string_view>> Blocks(std::string_view text) {
  std::vector<std::vector<std::string_view>> blocks(1);
  for (std::string_view line : Lines(text)) {
    if (line.empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    blocks.back().push_back(line);
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// A help text as man(7) markup. Prose paragraphs are filled to the reader's terminal; usage
// lines, aligned lists and examples keep their lines and columns.
void AppendHelp(std::string& out, std::string_view help) {
  for (const auto& block : Blocks(help)) {
    const bool laid_out =
        block.front().starts_with("Usage:") ||
        std::ranges::any_of(block, [](std::string_view l) { return l.starts_with(' '); });
    out += laid_out ? ".PP\n.nf\n" : ".PP\n";
    for (std::string_view line : block) {
      out += RoffText(line);
      out += '\n';
    }
    if (laid_out) out += ".fi\n";
  }
}

void Section(std::string& out, std::string_view name) {
  out += ".SH ";
  out += name;
  out += '\n';
}

// A tagged paragraph: tag in bold, then body (already marked up).
void Tagged(std::string& out, std::string_view tag, std::string_view body) {
  out += ".TP\n.B ";
  out += RoffText(tag);
  out += '\n';
  out += body;
  out += '\n';
}

constexpr std::string_view kEnvironment[][2] = {
    {"CORVANE_BASE_URL",
     "The API base URL, including /v1. --base-url overrides it; it overrides the saved "
     "settings."},
    {"CORVANE_API_KEY",
     "An explicit API key for headless use. It overrides the saved key and is never shown."},
    {"CORVANE_MODEL", "The default chat model; -m overrides it."},
    {"CORVANE_CONFIG_DIR", "The private settings directory, used as it stands."},
    {"XDG_CONFIG_HOME",
     "When absolute, the default settings directory is $XDG_CONFIG_HOME/corvane."},
    {"HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy",
     "The proxy for https or http API addresses (http, https, socks5 or socks5h). A saved Tor "
     "route replaces them. socks5h://127.0.0.1:9050 routes one command through Tor."},
    {"NO_PROXY, no_proxy",
     "Hosts reached directly. Loopback addresses and localhost are always reached directly."},
    {"NO_COLOR", "When set, answers are printed without terminal styling."},
    {"TERM", "When exactly dumb, answers are printed without terminal styling."},
};

constexpr std::string_view kFiles[][2] = {
    {"~/.config/corvane/",
     "The private settings directory (see CORVANE_CONFIG_DIR and XDG_CONFIG_HOME), mode 0700. "
     "Every file in it must be a regular file of mode exactly 0600 and no symbolic link; a "
     "file that breaks these rules is refused, not repaired. Files are replaced atomically."},
    {"config.json",
     "The settings saved by init: API URL, Tor route, key store, model, output-token limit."},
    {"api_key", "The API key, only when init was run with --key-store file."},
    {"proxy_token", "The local token that guards the proxy command's endpoint."},
    {"known_keys.json",
     "The gateway sealing keys pinned on first use, one per API URL, with fingerprint and "
     "pinning time."},
    {"history.json", "The chat history, only with chat --history."},
    {"corvane-proxy.service",
     "The systemd user unit that keeps proxy running for the user, in lib/systemd/user of the "
     "installation prefix: systemctl --user enable --now corvane-proxy starts it now and at "
     "every login, and journalctl --user -u corvane-proxy shows the set-up block it prints. "
     "It restarts the proxy after a failure and runs it sandboxed: the system read-only, only "
     "the settings directory ($XDG_CONFIG_HOME/corvane, else ~/.config/corvane) writable, no "
     "devices, a private /tmp, IP and local sockets only. Settings for it, such as "
     "CORVANE_API_KEY or --listen, go in a drop-in: systemctl --user edit corvane-proxy."},
};

constexpr std::string_view kExitStatus[][2] = {
    {"0", "Success, and help or version printed on request."},
    {"1",
     "A failure, reported with a message and advice on standard error, or a failed doctor "
     "check."},
    {"2",
     "A usage error: an unknown command, flag or help topic, a bad flag value, a stray "
     "argument, a missing API key or address."},
    {"3", "proxy could not listen because the address is in use."},
};

constexpr std::string_view kSecurity[] = {
    "Sealing. With --sealed, in the interactive chat and behind the proxy command, the request "
    "body is encrypted with HPKE (RFC 9180: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, "
    "ChaCha20-Poly1305) to the gateway's sealing key, and the answer comes back encrypted under "
    "a key from the same context; every event of a stream is numbered, padded and "
    "authenticated, so anything changed, reordered, replayed, cut off or appended is refused. "
    "Model lists, balance and usage queries are not sealed.",
    "The first-use pin. The sealing key is fetched and pinned in known_keys.json the first "
    "time a base URL needs it; later requests use the pin without asking the gateway. A "
    "different key is refused until key --repin; compare the fingerprint over another trusted "
    "path first. There are no signed key manifests: the first fetch is trusted.",
    "Tor. init --tor yes saves a SOCKS5h route to a local Tor on 127.0.0.1:9050 or :9150; "
    "host names are resolved by Tor, and every run uses fresh random SOCKS credentials, so "
    "each run takes a new circuit. .onion API addresses always go through Tor and never fall "
    "back to a direct connection. Plain http is refused except for .onion and loopback "
    "addresses.",
    "What stays on this machine. The pins, the proxy token, the settings and, when chosen, the "
    "key file and the chat history stay in the private directory; the key store is the OS "
    "keychain by default. The proxy token never leaves the machine, and the API key is sent "
    "only to the gateway. Chat stays in memory unless --history or /save is used. No "
    "telemetry is sent. Messages redact addresses and never print a key.",
};

}  // namespace

std::string RoffText(std::string_view text) {
  std::string out;
  if (text.starts_with('.')) out += "\\&";  // a leading "'" is written as \(aq below
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      case '^':
        out += "\\(ha";
        break;
      case '~':
        out += "\\(ti";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ManPage(const ProgramDoc& program, std::string_view date) {
  std::string out;
  out += ".\\\" SPDX-License-Identifier: Apache-2.0\n";
  out += ".\\\" Generated from the program's help texts and command tables; do not edit.\n";
  out += ".TH CORVANE 1 \"" + RoffText(date) + "\" \"" + RoffText(program.Name) + " " +
         RoffText(program.Version) + "\" \"User Commands\"\n";
  // Hyphenation and justification would break and stretch command lines and flag names.
  out += ".nh\n.ad l\n";
  Section(out, "NAME");
  out += RoffText(program.Name) + " \\- " + RoffText(program.Title) + "\n";

  Section(out, "SYNOPSIS");
  out += ".nf\n";
  for (std::string_view line : Lines(program.Help)) {
    if (line.starts_with("Usage: ")) {
      out += RoffText(line.substr(7)) + "\n";
    }
  }
  for (const CommandDoc& command : program.Commands) {
    out += RoffText(program.Name + " " + command.Synopsis) + "\n";
  }
  out += ".fi\n";

  Section(out, "DESCRIPTION");
  AppendHelp(out, program.Help);

  Section(out, "COMMANDS");
  for (const CommandDoc& command : program.Commands) {
    out += ".SS " + RoffText(command.Name) + "\n";
    out += RoffText(command.Summary) + "\n";
    AppendHelp(out, command.Help);
  }

  Section(out, "ENVIRONMENT");
  out += "Flags override the environment, which overrides the saved settings.\n";
  for (const auto& [name, text] : kEnvironment) Tagged(out, name, RoffText(text));

  Section(out, "FILES");
  for (const auto& [name, text] : kFiles) Tagged(out, name, RoffText(text));
  Tagged(out, "/save FILE",
         RoffText("A transcript of the interactive chat: a new file of mode 0600, never one "
                  "that exists."));

  Section(out, "EXIT STATUS");
  for (const auto& [status, text] : kExitStatus) Tagged(out, status, RoffText(text));

  Section(out, "SECURITY");
  for (std::string_view paragraph : kSecurity) out += ".PP\n" + RoffText(paragraph) + "\n";

  // Every example the help texts give, once, in their order.
  Section(out, "EXAMPLES");
  out += ".nf\n";
  std::set<std::string_view> seen;
  auto examples = [&](std::string_view help) {
    bool in_examples = false;
    for (std::string_view line : Lines(help)) {
      if (line == "Examples:" || line == "Example:") {
        in_examples = true;
      } else if (!line.starts_with("  ")) {
        in_examples = false;
      } else if (in_examples && seen.insert(line).second) {
        out += RoffText(line.substr(2)) + "\n";
      }
    }
  };
  examples(program.Help);
  for (const CommandDoc& command : program.Commands) examples(command.Help);
  out += ".fi\n";

  Section(out, "SEE ALSO");
  out += ".BR tor (1),\n.BR secret\\-tool (1),\n.BR systemctl (1),\n.BR journalctl (1)\n";
  return out;
}

}  // namespace corvane::cli::docs
