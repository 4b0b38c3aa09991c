/*
 * Decodes the gateway's /credits and /usage replies into plain structs, and builds usage request
 * paths and next-page queries. Each decoder first takes the whole body with jsonx::Whole, then
 * walks it with tables of jsonx::Field callbacks that write straight into the struct being filled.
 * Any decode failure is wrapped by BadReply with the shared prefix. Money fields go through
 * Amount, so their decimal text is kept as written. NextUsageQuery and UsagePath let a caller turn
 * one page's reply into the request for the next.
 */
#include "client/account.h"

#include <fmt/format.h>

#include "platform/json_fields.h"
#include "platform/jsonx.h"

namespace corvane::client {
namespace {

// Fails with the bad-reply error around a decoder's error.
Error BadReply(const Error& cause) {
  return Error::Wrap(std::string(kAccountBadReply) + cause.Message(), cause);
}

// A money amount: the number's own text, so 12.5 stays "12.5" and 0.000123 is not rounded.
// A string holding a valid number is taken as that number's text, as the gateway may quote
// amounts; null leaves the amount empty.
jsonx::Field Amount(std::string_view key, std::string* out) {
  return {key, [out](std::string_view raw) -> Error {
            if (jsonx::IsNull(raw)) {
              return {};
            }
            if (jsonx::KindOf(raw) == jsonx::Kind::kString) {
              auto s = jsonx::String(raw);
              if (!s) {
                return s.error();
              }
              // The quoted text must itself be a whole JSON number with no white space in it:
              // "12.5" passes, while "", " 12.5" and "abc" fail with ErrType.
              if (!s->empty() && jsonx::Whole(*s) && jsonx::KindOf(*s) == jsonx::Kind::kNumber &&
                  jsonx::Number(*s) && s->find_first_of(" \t\r\n") == std::string::npos) {
                *out = *s;
                return {};
              }
              return jsonx::ErrType;
            }
            auto n = jsonx::Number(raw);
            if (!n) {
              return n.error();
            }
            *out = std::string(*n);
            return {};
          }};
}

Error DecodeRow(std::string_view raw, UsageRow* row) {
  const jsonx::Field fields[] = {
      jsonx::TextField("day", &row->Day),
      jsonx::TextField("model", &row->Model),
      jsonx::IntField("requests", &row->Requests),
      jsonx::IntField("prompt_tokens", &row->PromptTokens),
      jsonx::IntField("completion_tokens", &row->CompletionTokens),
      Amount("cost", &row->Cost),
  };
  return jsonx::DecodeObject(raw, fields, false);
}

}  // namespace

Result<Credits> DecodeCredits(std::string_view body) {
  Credits credits;
  const jsonx::Field inner[] = {
      Amount("available", &credits.Available),
      Amount("held", &credits.Held),
      Amount("total_spent", &credits.TotalSpent),
  };
  // Only "data" is read at the top level; a missing "data" object leaves all three amounts empty.
  const jsonx::Field outer[] = {
      {"data", [&inner](std::string_view raw) { return jsonx::DecodeObject(raw, inner, false); }},
  };
  auto whole = jsonx::Whole(body);
  if (!whole) {
    return Fail(BadReply(whole.error()));
  }
  if (Error err = jsonx::DecodeObject(*whole, outer, false)) {
    return Fail(BadReply(err));
  }
  return credits;
}

Result<UsagePage> DecodeUsagePage(std::string_view body) {
  UsagePage page;
  const jsonx::Field fields[] = {
      {"data",
       [&page](std::string_view raw) { return jsonx::DecodeArray(raw, &page.Data, DecodeRow); }},
      jsonx::TextField("from", &page.From),
      jsonx::TextField("to", &page.To),
      jsonx::BoolField("has_more", &page.HasMore),
      {"next_offset",
       [&page](std::string_view raw) -> Error {
         // Null resets NextOffset, so it counts as absent just as a missing member does.
         if (jsonx::IsNull(raw)) {
           page.NextOffset.reset();
           return {};
         }
         auto n = jsonx::Int64(raw);
         if (!n) {
           return n.error();
         }
         page.NextOffset = *n;
         return {};
       }},
  };
  auto whole = jsonx::Whole(body);
  if (!whole) {
    return Fail(BadReply(whole.error()));
  }
  if (Error err = jsonx::DecodeObject(*whole, fields, false)) {
    return Fail(BadReply(err));
  }
  return page;
}

namespace {

// Escapes a query value: unreserved characters stay, a space becomes "+", every other byte
// "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Compared as unsigned so that bytes above 0x7F, such as UTF-8 lead bytes, fall to the %XX
    // branch: byte 0xC3 becomes "%C3".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

}  // namespace

std::string UsagePath(const UsageQuery& query) {
  // Appended in sorted name order: from, limit, offset, to.
  std::string q;
  auto add = [&q](std::string_view name, std::string_view value) {
    if (!q.empty()) {
      q.push_back('&');
    }
    q.append(name).push_back('=');
    q += QueryEscape(value);
  };
  if (!query.From.empty()) {
    add("from", query.From);
  }
  // Only exactly 0 is left out; a negative limit would still be sent.
  if (query.Limit != 0) {
    add("limit", std::to_string(query.Limit));
  }
  // Offset is always added, so q is never empty and the path always has a query.
  add("offset", std::to_string(query.Offset));
  if (!query.To.empty()) {
    add("to", query.To);
  }
  return "/usage?" + q;
}

std::optional<UsageQuery> NextUsageQuery(const UsagePage& page, std::int64_t limit) {
  // Both are needed: has_more with no next_offset, or a next_offset with has_more false, gives no
  // next page.
  if (!page.HasMore || !page.NextOffset) {
    return std::nullopt;
  }
  // From and To come from the reply, not the user's flags, so a range the gateway defaulted stays
  // fixed across pages; the caller's limit is reused.
  return UsageQuery{page.From, page.To, limit, *page.NextOffset};
}

}  // namespace corvane::client
