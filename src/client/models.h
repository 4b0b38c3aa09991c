#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// The gateway's model catalogue (the reply to GET /models) as records the commands can
// filter, sort and show. Decoding is tolerant of the several shapes in which the gateway
// states names, context sizes and prices: only a reply that is not an object with a "data"
// array fails; a bad entry is skipped and a bad member falls back to empty or 0.
namespace corvane::client {

struct Model {
  std::string ID;                     // used in chat requests; never empty
  std::string Name;                   // display name; may be empty
  std::int64_t ContextLength = 0;     // tokens; 0 when unknown
  double PromptPerM = 0;              // USD per 1M input tokens; 0 when unknown
  double CompletionPerM = 0;          // USD per 1M output tokens; 0 when unknown
  std::optional<bool> Sealed;         // usable for sealed chat; nullopt when unknown
  std::optional<bool> SupportsTools;  // tool calls; nullopt when unknown

  friend bool operator==(const Model&, const Model&) = default;
};

// Prefix of every error about a catalogue reply of the wrong shape.
inline constexpr std::string_view kModelsBadReply = "models: bad reply: ";

// Reads a catalogue reply into records in reply order. A reply that is not an object whose
// "data" is an array of objects (or nulls) fails with "models: bad reply: " and the
// decoder's message, wrapping the decoder's error. A reply without "data" is an empty list.
Result<std::vector<Model>> DecodeModels(std::string_view body);

// One raw JSON value as a float: a JSON number as itself (0 when it is out of range); a JSON
// string trimmed and read as a decimal or hexadecimal float, "inf", "infinity" or "nan"
// (0 when it does not parse, an infinity when it is out of range); 0 for anything else.
double Number(std::string_view raw);

// The loose search behind choosing a model by name: the first model whose ID equals the
// trimmed, lower-cased search text (ignoring case) alone; otherwise every model, in list
// order, in whose lower-cased "ID Name" the search text's characters occur in order, not
// necessarily next to each other. An empty search text matches every model.
std::vector<Model> FuzzyModels(std::span<const Model> models, std::string_view search);

// The models whose lower-cased "ID Name" contains the lower-cased filter (not trimmed) as a
// substring, in list order; an empty filter keeps all.
std::vector<Model> FilterModels(std::span<const Model> models, std::string_view filter);

enum class ModelSort { kID, kInput, kOutput, kContext };

// A sort key and the word that names it.
struct ModelSortName {
  std::string_view Name;
  ModelSort Key;
};
// Every sort key by its word ("id", "input", "output", "context"), in the order help lists
// them: the one list the --sort flag's words come from.
std::span<const ModelSortName> ModelSortNames();

// Stable sort by the key: input and output price ascending, context descending (unknown
// values count as 0), ties and kID by ID in byte order. reverse reverses the whole order,
// tie-break included.
void SortModels(std::vector<Model>& models, ModelSort key, bool reverse);

// Labels of the models table.
// "-" below 1; up to 999 the number; then thousands rounded half up ("131K"); from 999,500
// millions to one decimal, rounded half up, without ".0" ("1M", "1.9M", "2.5M").
std::string ContextLabel(std::int64_t tokens);
// "$" and the price rounded up to millionths of a dollar, at least two decimals ("$3.00",
// "$1.234568"); "-" for a price that is not above 0, not a number, or above 9e12.
std::string USDLabel(double price_per_m);
// "no tools" when tool support is known to be missing, else "yes".
std::string ToolsLabel(const Model& model);

// The reply of `models --json`: the gateway's reply object with "data" replaced by the raw
// entries of the selected models in the given order (looked up by ID, a later duplicate
// winning), "first_id" and "last_id" set to the first and last selected ID (null when none),
// every other member as received; compact, top-level and entry members in sorted key
// order, deeper values copied as received. Parts of the reply that do not decode are left
// empty rather than failing.
std::string SelectedModelsJSON(std::string_view raw_reply, std::span<const Model> selected);

}  // namespace corvane::client
