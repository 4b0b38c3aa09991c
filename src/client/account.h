#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// The account's balance (GET /credits) and paged daily usage (GET /usage). Money amounts
// stay the decimal text the gateway wrote, never floats, so they print without rounding.
namespace corvane::client {

// Prefix of every error about an account reply that does not decode.
inline constexpr std::string_view kAccountBadReply = "account: bad reply: ";

struct Credits {
  std::string Available;   // "available", USD
  std::string Held;        // "held", USD
  std::string TotalSpent;  // "total_spent", USD

  friend bool operator==(const Credits&, const Credits&) = default;
};

// One model's totals for one UTC day.
struct UsageRow {
  std::string Day;    // "day", YYYY-MM-DD
  std::string Model;  // "model"
  std::int64_t Requests = 0;
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::string Cost;  // "cost", USD

  friend bool operator==(const UsageRow&, const UsageRow&) = default;
};

struct UsagePage {
  std::vector<UsageRow> Data;
  std::string From;  // the first day of the range the gateway used
  std::string To;    // its last day
  bool HasMore = false;
  std::optional<std::int64_t> NextOffset;  // absent when there is no next page
};

struct UsageQuery {
  std::string From;         // YYYY-MM-DD, or empty for the gateway's default
  std::string To;           // YYYY-MM-DD, or empty for the gateway's default
  std::int64_t Limit = 0;   // rows per page; 0 sends no limit
  std::int64_t Offset = 0;  // always sent
};

// Reads a /credits reply, {"data": {...}}. Missing members leave empty amounts; a reply
// that does not decode fails with "account: bad reply: " and the decoder's message,
// wrapping the decoder's error. An amount is a JSON number, a string holding one, or null.
Result<Credits> DecodeCredits(std::string_view body);

// Reads a /usage reply the same way; a null or missing "next_offset" leaves NextOffset
// absent.
Result<UsagePage> DecodeUsagePage(std::string_view body);

// The path of a usage request below the base URL: "/usage?" and the query with the names in
// sorted order, "offset" always, "from" and "to" only when given, "limit" only when not 0,
// values escaped as query values ("/usage?limit=50&offset=0").
std::string UsagePath(const UsageQuery& query);

// The query of the page after this one, over the range the gateway actually used, when the
// reply says more rows follow and names where they start; nullopt otherwise.
std::optional<UsageQuery> NextUsageQuery(const UsagePage& page, std::int64_t limit);

}  // namespace corvane::client
