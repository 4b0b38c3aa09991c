#include "faults.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/text.h"

namespace corvane::devgateway {
namespace {

struct ErrorDefault {
  int Status;
  const char* Type;
  const char* Code;
  const char* Message;
};

// Typical answers for the statuses tests ask for by number alone.
ErrorDefault DefaultFor(int status) {
  switch (status) {
    case 401:
      return {401, "authentication_error", "invalid_api_key", "invalid API key"};
    case 402:
      return {402, "insufficient_quota", "insufficient_credits", "not enough credits"};
    case 403:
      return {403, "permission_error", "forbidden", "not allowed"};
    case 404:
      return {404, "invalid_request_error", "not_found", "not found"};
    case 429:
      return {429, "rate_limit_error", "rate_limited", "too many requests"};
    case 503:
      return {503, "api_error", "unavailable", "the service is unavailable"};
    default:
      return {status, "api_error", "internal_error", "internal error"};
  }
}

bool ParseInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<Fault> ParseFault(std::string_view wording) {
  Fault f;
  f.Wording = std::string(text::TrimSpace(wording));
  std::map<std::string, std::string> params;
  std::string_view rest = f.Wording;
  std::string name;
  bool first = true;
  while (!rest.empty() || first) {
    auto semi = rest.find(';');
    std::string_view item = text::TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (first) {
      name = text::ToLowerASCII(item);
      first = false;
      continue;
    }
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Error::New(fmt::format("fault {}: parameter without '='", text::Quote(wording))));
    }
    params[text::ToLowerASCII(text::TrimSpace(item.substr(0, eq)))] =
        std::string(text::TrimSpace(item.substr(eq + 1)));
  }
  auto param_int = [&](const std::string& key, int fallback, int& out) -> Error {
    auto it = params.find(key);
    if (it == params.end()) {
      out = fallback;
      return {};
    }
    if (!ParseInt(it->second, out) || out < 0) {
      return Error::New(fmt::format("fault {}: {} is not a number", text::Quote(wording), key));
    }
    return {};
  };

  int status_shorthand = 0;
  if (ParseInt(name, status_shorthand)) {
    params.emplace("status", name);
    name = "error";
  }
  static const std::map<std::string, FaultKind, std::less<>> kNames = {
      {"", FaultKind::kNone},
      {"none", FaultKind::kNone},
      {"cut", FaultKind::kCut},
      {"reorder", FaultKind::kReorder},
      {"repeat", FaultKind::kRepeat},
      {"after-end", FaultKind::kAfterEnd},
      {"flip", FaultKind::kFlip},
      {"error", FaultKind::kError},
      {"unsealed", FaultKind::kError},
      {"unknown-kid", FaultKind::kUnknownKid},
      {"rotate", FaultKind::kRotate},
      {"delay", FaultKind::kDelay},
      {"event-delay", FaultKind::kEventDelay},
      {"redirect", FaultKind::kRedirect},
      {"stream-error", FaultKind::kStreamError},
  };
  auto it = kNames.find(name);
  if (it == kNames.end()) {
    return Fail(Error::New(fmt::format("unknown fault {}", text::Quote(name))));
  }
  f.Kind = it->second;
  int ms = 0;
  if (Error err = param_int("ms", 0, ms)) {
    return Fail(err);
  }
  f.Delay = std::chrono::milliseconds(ms);
  if (params.count("path")) {
    f.Path = params["path"];
  }
  switch (f.Kind) {
    case FaultKind::kError: {
      if (Error err = param_int("status", 500, f.Status)) {
        return Fail(err);
      }
      if (f.Status < 100 || f.Status > 999) {
        return Fail(Error::New(fmt::format("fault {}: status out of range", text::Quote(wording))));
      }
      ErrorDefault d = DefaultFor(f.Status);
      f.Type = params.count("type") ? params["type"] : d.Type;
      f.Code = params.count("code") ? params["code"] : d.Code;
      f.Message = params.count("message") ? params["message"] : d.Message;
      f.RetryAfter = params.count("retry_after") ? params["retry_after"]
                     : f.Status == 429           ? "1"
                                                 : "";
      break;
    }
    case FaultKind::kCut:
      if (params.count("at") && params["at"] != "end" && params["at"] != "text") {
        return Fail(
            Error::New(fmt::format("fault {}: at must be end or text", text::Quote(wording))));
      }
      f.CutInText = params.count("at") && params["at"] == "text";
      break;
    case FaultKind::kRedirect:
      if (Error err = param_int("status", 302, f.Status)) {
        return Fail(err);
      }
      f.Location = params.count("location") ? params["location"] : "https://elsewhere.example/v1";
      break;
    default:
      break;
  }
  return f;
}

}  // namespace corvane::devgateway
