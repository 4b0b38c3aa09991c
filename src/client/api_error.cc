/*
 * Turns a gateway error reply into an APIError and formats it for printing. ParseAPIError tries
 * the JSON shapes in order: an "error" object with message, type and code, then an "error" string.
 * Otherwise it falls back to the raw body as trimmed, truncated text, dropping it when it starts
 * with "<". APIErrorOf wraps the result as an Error detail; ValidErrorCode is a separate check on
 * code text.
 */
#include "client/api_error.h"

#include <array>

#include "platform/json_fields.h"
#include "platform/jsonx.h"
#include "platform/text.h"

namespace corvane::client {

std::string APIError::Error() const {
  // Code is printed in preference to Type: status 401, code invalid_api_key and type auth give
  // "HTTP 401 invalid_api_key".
  std::string out = StatusCode > 0 ? "HTTP " + std::to_string(StatusCode) : "error in the stream";
  if (!Code.empty()) {
    out += " " + Code;
  } else if (!Type.empty()) {
    out += " " + Type;
  }
  if (!Message.empty()) {
    out += ": " + Message;
  }
  if (Unsealed) {
    out += " (reply was not sealed: unauthenticated)";
  }
  return out;
}

APIError ParseAPIError(int status, std::string_view body) {
  APIError e;
  e.StatusCode = status;

  std::string_view raw_error;
  bool have_error = false;
  if (auto whole = jsonx::Whole(body); whole && jsonx::KindOf(*whole) == jsonx::Kind::kObject) {
    if (auto members = jsonx::Members(*whole)) {
      raw_error = jsonx::Find(*members, "error");
      // An "error" member that is absent yields an empty view, which counts as no error member.
      have_error = !raw_error.empty();
    }
  }
  if (!have_error) {
    // The body is cut before trimming, so leading white space counts toward the 300 bytes.
    std::string text(text::TrimSpace(body.substr(0, kMaxErrorText)));
    if (!text.starts_with("<")) {
      e.Message = std::move(text);
    }
    return e;
  }

  if (jsonx::KindOf(raw_error) == jsonx::Kind::kObject) {
    std::string message;
    std::string type;
    std::string code;
    const std::array<jsonx::Field, 3> fields = {{
        jsonx::TextField("message", &message),
        jsonx::TextField("type", &type),
        // Only a string code is kept; a number or anything else is dropped.
        {"code",
         [&](std::string_view raw) -> corvane::Error {
           if (jsonx::KindOf(raw) == jsonx::Kind::kString) {
             code = jsonx::String(raw).value_or("");
           } else {
             code.clear();
           }
           return {};
         }},
    }};
    // If the object does not decode (a non-string message, say), its fields are discarded; the
    // string check below cannot match an object, so only the status is kept.
    if (!jsonx::DecodeObject(raw_error, fields, false)) {
      e.Message = std::move(message);
      e.Type = std::move(type);
      e.Code = std::move(code);
      return e;
    }
  }
  if (jsonx::KindOf(raw_error) == jsonx::Kind::kString) {
    e.Message = jsonx::String(raw_error).value_or("");
  }
  return e;
}

bool ValidErrorCode(std::string_view code) {
  if (code.empty() || code.size() > 64) {
    return false;
  }
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

corvane::Error APIErrorOf(int status, std::string_view body) {
  return corvane::Error::From(ParseAPIError(status, body));
}

}  // namespace corvane::client
