#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// JSON as text. The scanner hands out spans of the input ("raw" values) so that a value can be
// passed on exactly as received, numbers included; the writer produces the JSON we send and
// store. Raw spans point into the caller's buffer and live as long as it does.
namespace corvane::jsonx {

extern const Error ErrSyntax;         // "json: invalid syntax"
extern const Error ErrTrailingData;   // "json: data after the top-level value"
extern const Error ErrTooDeep;        // "json: nesting too deep"
extern const Error ErrType;           // "json: value of the wrong type"
extern const Error ErrRange;          // "json: number out of range"
extern const Error ErrUnknownMember;  // "json: unknown member"

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Splits text into its first JSON value (white space before it skipped) and what follows.
// Fails with ErrSyntax unless text starts with one complete, valid value (ErrTooDeep when it
// nests deeper than any document we exchange).
struct Split {
  std::string_view Value;
  std::string_view Rest;
};
Result<Split> Next(std::string_view text);

// The single value of text; anything but white space after it is ErrTrailingData.
Result<std::string_view> Whole(std::string_view text);

bool IsBlank(std::string_view text);

// The kind of a valid raw value (as returned by Next, Whole, Members or Elements).
Kind KindOf(std::string_view raw);

struct Member {
  std::string Key;       // decoded
  std::string_view Raw;  // the value exactly as received
};

// The members of an object in document order, duplicates included (the last one is the one
// that counts). raw must be one valid value, white space around it allowed.
Result<std::vector<Member>> Members(std::string_view raw);
// The elements of an array in order.
Result<std::vector<std::string_view>> Elements(std::string_view raw);

// The value of the last member named key, or an empty view when there is none.
std::string_view Find(const std::vector<Member>& members, std::string_view key);

// Decoders of one raw value. Strings: invalid UTF-8 and lone surrogates become U+FFFD.
// Integers must be written without fraction or exponent and fit the type (ErrRange).
Result<std::string> String(std::string_view raw);
Result<bool> Bool(std::string_view raw);
Result<std::int64_t> Int64(std::string_view raw);
// The number's own text, never re-formatted.
Result<std::string_view> Number(std::string_view raw);
bool IsNull(std::string_view raw);

// raw with all white space outside strings removed.
Result<std::string> Compact(std::string_view raw);

// One known member of an object for DecodeObject: decode receives the member's raw value.
struct Field {
  std::string_view Key;
  std::function<Error(std::string_view raw)> Decode;
};

// Decodes an object member by member in document order, so that of duplicate members the last
// one wins. Keys match exactly. A member not among fields fails with ErrUnknownMember when
// refuse_unknown is set and is skipped otherwise. A null top-level value decodes nothing.
Error DecodeObject(std::string_view raw, std::span<const Field> fields, bool refuse_unknown);

// The text of s as a JSON string, quotes included: `"` `\` and control characters escaped
// (\n \r \t, others \u00XX), `<` `>` `&` U+2028 U+2029 as \u escapes so the text is safe
// inside HTML, and invalid UTF-8 bytes as U+FFFD.
std::string Quote(std::string_view s);

// Writes one JSON value, compact or indented by two spaces per level (": " after keys).
// Members appear in the order written, or sorted by key (byte order) in objects begun with
// sorted = true. Calls must form a valid value; the writer does not check them.
class Writer {
 public:
  enum class Style { kCompact, kIndent };
  explicit Writer(Style style = Style::kCompact);

  Writer& BeginObject(bool sorted = false);
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Int(std::int64_t n);
  Writer& Uint(std::uint64_t n);
  Writer& Null();
  // A valid JSON value inserted exactly as it is.
  Writer& Raw(std::string_view raw);

  // The finished text (no final newline).
  std::string Take();

 private:
  struct Frame {
    bool Object = false;
    bool Sorted = false;
    std::vector<std::pair<std::string, std::string>> Items;  // key, rendered item
  };
  void Value(std::string text);
  std::string Close(Frame frame);

  Style style_;
  std::vector<Frame> stack_;
  std::vector<std::string> keys_;  // for each open container, the key it is the value of
  std::string pending_key_;
  std::string out_;
};

}  // namespace corvane::jsonx
