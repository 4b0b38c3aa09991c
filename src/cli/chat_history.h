#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/chat.h"
#include "platform/error.h"
#include "platform/io.h"

// The interactive chat's records on disk: the opt-in history file (history.json in the private
// directory) and the /save transcript, and the reading of one prompt line.
namespace corvane::cli {

inline constexpr std::string_view kHistoryFile = "history.json";
// The longest line the interactive chat accepts, as for a prompt on stdin.
inline constexpr std::size_t kMaxPromptLine = 8257535;

extern const Error ErrInputTooLong;  // "chat input too long"

// The conversation as kept in history.json. The key is never stored: CredentialScope is the
// SHA-256 of it, so a file written with one key is not resumed with another.
struct LocalHistory {
  std::int64_t Version = 1;
  std::string Base;             // "base_url": the client's normal-form base URL
  std::string CredentialScope;  // "credential_scope": lower-case hex SHA-256 of the API key
  std::string Model;            // "model": the model in use when last written
  std::vector<client::Message> Messages;  // "messages": user, assistant, user, ...
};

// Lower-case hex SHA-256 of the API key.
std::string CredentialScopeOf(std::string_view api_key);

// Compact JSON, members in the order above; an empty conversation is written as null.
std::string EncodeHistory(const LocalHistory& h);

// Reads a history file and checks that it belongs to this base URL and key and holds whole
// turns. The errors carry the messages the chat reports.
Result<LocalHistory> LoadHistory(std::string_view data, std::string_view base,
                                 std::string_view scope);

// The Markdown transcript /save writes: heading, model, the system text when there is one,
// then every message with its role, unaltered.
std::string Transcript(std::string_view model, std::string_view system,
                       std::span<const client::Message> messages);

// One line without its "\n" or "\r\n", and the read's error: a last line without a line end
// comes back as a line, and the read after it gives io::ErrEOF with no text. A line longer
// than kMaxPromptLine fails with ErrInputTooLong.
std::pair<std::string, Error> ReadPromptLine(io::BufferedReader& in);

}  // namespace corvane::cli
