#include "platform/jsonx.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/text.h"

namespace corvane::jsonx {

const Error ErrSyntax = Error::New("json: invalid syntax");
const Error ErrTrailingData = Error::New("json: data after the top-level value");
const Error ErrTooDeep = Error::New("json: nesting too deep");
const Error ErrType = Error::New("json: value of the wrong type");
const Error ErrRange = Error::New("json: number out of range");
const Error ErrUnknownMember = Error::New("json: unknown member");

namespace {

// Deep enough for any document we exchange, shallow enough that recursion cannot exhaust a
// thread's stack on hostile input.
constexpr int kMaxDepth = 1000;

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A validating recursive-descent scanner over one buffer. Each Scan* advances pos_ past one
// syntactic unit or returns an error; callers take spans of the input between positions.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipWS() {
    while (pos_ < s_.size() && IsWS(s_[pos_])) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  std::size_t Pos() const { return pos_; }
  void SetPos(std::size_t p) { pos_ = p; }

  Error ScanValue(int depth) {
    if (depth > kMaxDepth) {
      return ErrTooDeep;
    }
    if (AtEnd()) {
      return ErrSyntax;
    }
    switch (s_[pos_]) {
      case '{':
        return ScanContainer(depth, '}', true);
      case '[':
        return ScanContainer(depth, ']', false);
      case '"':
        return ScanString();
      case 't':
        return ScanLiteral("true");
      case 'f':
        return ScanLiteral("false");
      case 'n':
        return ScanLiteral("null");
      default:
        return ScanNumber();
    }
  }

  Error ScanString() {
    if (Peek() != '"') {
      return ErrSyntax;
    }
    ++pos_;
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) {
        return ErrSyntax;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) {
          return ErrSyntax;
        }
        char e = s_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 6 > s_.size()) {
            return ErrSyntax;
          }
          for (std::size_t i = 2; i < 6; ++i) {
            if (HexValue(s_[pos_ + i]) < 0) {
              return ErrSyntax;
            }
          }
          pos_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return ErrSyntax;
        }
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    return ErrSyntax;
  }

 private:
  Error ScanLiteral(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      return ErrSyntax;
    }
    pos_ += word.size();
    return {};
  }

  Error ScanNumber() {
    std::size_t p = pos_;
    if (p < s_.size() && s_[p] == '-') {
      ++p;
    }
    if (p >= s_.size() || !IsDigit(s_[p])) {
      return ErrSyntax;
    }
    if (s_[p] == '0') {
      ++p;
    } else {
      while (p < s_.size() && IsDigit(s_[p])) {
        ++p;
      }
    }
    if (p < s_.size() && s_[p] == '.') {
      ++p;
      if (p >= s_.size() || !IsDigit(s_[p])) {
        return ErrSyntax;
      }
      while (p < s_.size() && IsDigit(s_[p])) {
        ++p;
      }
    }
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      ++p;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) {
        ++p;
      }
      if (p >= s_.size() || !IsDigit(s_[p])) {
        return ErrSyntax;
      }
      while (p < s_.size() && IsDigit(s_[p])) {
        ++p;
      }
    }
    pos_ = p;
    return {};
  }

  Error ScanContainer(int depth, char close, bool object) {
    ++pos_;
    SkipWS();
    if (Peek() == close) {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipWS();
      if (object) {
        if (Error err = ScanString()) {
          return err;
        }
        SkipWS();
        if (Peek() != ':') {
          return ErrSyntax;
        }
        ++pos_;
        SkipWS();
      }
      if (Error err = ScanValue(depth + 1)) {
        return err;
      }
      SkipWS();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == close) {
        ++pos_;
        return {};
      }
      return ErrSyntax;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Decodes the body of a string token (between its quotes), already validated by the scanner.
std::string DecodeStringBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  auto hex4 = [&](std::size_t at) {
    char32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      v = v * 16 + static_cast<char32_t>(HexValue(body[at + i]));
    }
    return v;
  };
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++i;
        continue;
      }
      text::Rune r = text::DecodeRune(body.substr(i));
      if (r.Value == text::kReplacement && r.Size == 1) {
        text::AppendRune(out, text::kReplacement);
      } else {
        out.append(body.substr(i, r.Size));
      }
      i += r.Size;
      continue;
    }
    char e = body[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += e;
          break;  // " \ /
      }
      i += 2;
      continue;
    }
    char32_t v = hex4(i + 2);
    i += 6;
    if (v >= 0xD800 && v < 0xDC00) {
      // A high surrogate counts only with a low surrogate right after it.
      if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
        char32_t low = hex4(i + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          text::AppendRune(out, 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00));
          i += 6;
          continue;
        }
      }
      v = text::kReplacement;
    } else if (v >= 0xDC00 && v < 0xE000) {
      v = text::kReplacement;
    }
    text::AppendRune(out, v);
  }
  return out;
}

Result<std::string_view> Trimmed(std::string_view raw) {
  auto whole = Whole(raw);
  if (!whole) {
    return whole;
  }
  return *whole;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s.substr(i));
    if (r.Value == text::kReplacement && r.Size == 1) {
      text::AppendRune(out, text::kReplacement);
    } else if (r.Value == 0x2028 || r.Value == 0x2029) {
      out += r.Value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.Size));
    }
    i += r.Size;
  }
  out += '"';
}

}  // namespace

Result<Split> Next(std::string_view text) {
  Scanner sc(text);
  sc.SkipWS();
  std::size_t start = sc.Pos();
  if (Error err = sc.ScanValue(0)) {
    return Fail(err);
  }
  return Split{text.substr(start, sc.Pos() - start), text.substr(sc.Pos())};
}

Result<std::string_view> Whole(std::string_view text) {
  auto split = Next(text);
  if (!split) {
    return Fail(split.error());
  }
  if (!IsBlank(split->Rest)) {
    return Fail(ErrTrailingData);
  }
  return split->Value;
}

bool IsBlank(std::string_view text) { return std::all_of(text.begin(), text.end(), IsWS); }

Kind KindOf(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size() && IsWS(raw[i])) {
    ++i;
  }
  switch (i < raw.size() ? raw[i] : '\0') {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

Result<std::vector<Member>> Members(std::string_view raw) {
  auto value = Trimmed(raw);
  if (!value) {
    return Fail(value.error());
  }
  if (KindOf(*value) != Kind::kObject) {
    return Fail(ErrType);
  }
  // The value is known to be valid, so the walk below only finds the boundaries.
  std::vector<Member> members;
  Scanner sc(*value);
  sc.SetPos(1);
  for (;;) {
    sc.SkipWS();
    if (sc.Peek() == '}') {
      break;
    }
    std::size_t key_start = sc.Pos();
    sc.ScanString();
    std::string key = DecodeStringBody(value->substr(key_start + 1, sc.Pos() - key_start - 2));
    sc.SkipWS();
    sc.SetPos(sc.Pos() + 1);  // ':'
    sc.SkipWS();
    std::size_t start = sc.Pos();
    sc.ScanValue(1);
    members.push_back({std::move(key), value->substr(start, sc.Pos() - start)});
    sc.SkipWS();
    if (sc.Peek() == ',') {
      sc.SetPos(sc.Pos() + 1);
      continue;
    }
    break;
  }
  return members;
}

Result<std::vector<std::string_view>> Elements(std::string_view raw) {
  auto value = Trimmed(raw);
  if (!value) {
    return Fail(value.error());
  }
  if (KindOf(*value) != Kind::kArray) {
    return Fail(ErrType);
  }
  std::vector<std::string_view> elements;
  Scanner sc(*value);
  sc.SetPos(1);
  for (;;) {
    sc.SkipWS();
    if (sc.Peek() == ']') {
      break;
    }
    std::size_t start = sc.Pos();
    sc.ScanValue(1);
    elements.push_back(value->substr(start, sc.Pos() - start));
    sc.SkipWS();
    if (sc.Peek() == ',') {
      sc.SetPos(sc.Pos() + 1);
      continue;
    }
    break;
  }
  return elements;
}

std::string_view Find(const std::vector<Member>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->Key == key) {
      return it->Raw;
    }
  }
  return {};
}

Result<std::string> String(std::string_view raw) {
  auto value = Trimmed(raw);
  if (!value) {
    return Fail(value.error());
  }
  if (KindOf(*value) != Kind::kString) {
    return Fail(ErrType);
  }
  return DecodeStringBody(value->substr(1, value->size() - 2));
}

Result<bool> Bool(std::string_view raw) {
  auto value = Trimmed(raw);
  if (!value) {
    return Fail(value.error());
  }
  if (*value == "true") {
    return true;
  }
  if (*value == "false") {
    return false;
  }
  return Fail(ErrType);
}

Result<std::string_view> Number(std::string_view raw) {
  auto value = Trimmed(raw);
  if (!value) {
    return Fail(value.error());
  }
  if (KindOf(*value) != Kind::kNumber) {
    return Fail(ErrType);
  }
  return *value;
}

Result<std::int64_t> Int64(std::string_view raw) {
  auto number = Number(raw);
  if (!number) {
    return Fail(number.error());
  }
  if (number->find_first_of(".eE") != std::string_view::npos) {
    return Fail(ErrType);
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(number->data(), number->data() + number->size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(ErrRange);
  }
  if (ec != std::errc() || end != number->data() + number->size()) {
    return Fail(ErrType);
  }
  return v;
}

bool IsNull(std::string_view raw) {
  auto value = Trimmed(raw);
  return value && *value == "null";
}

Result<std::string> Compact(std::string_view raw) {
  auto value = Trimmed(raw);
  if (!value) {
    return Fail(value.error());
  }
  std::string out;
  out.reserve(value->size());
  bool in_string = false;
  for (std::size_t i = 0; i < value->size(); ++i) {
    char c = (*value)[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += (*value)[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (!IsWS(c)) {
      out += c;
    }
  }
  return out;
}

Error DecodeObject(std::string_view raw, std::span<const Field> fields, bool refuse_unknown) {
  if (IsNull(raw)) {
    return {};
  }
  auto members = Members(raw);
  if (!members) {
    return members.error();
  }
  for (const Member& m : *members) {
    auto field =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.Key == m.Key; });
    if (field == fields.end()) {
      if (refuse_unknown) {
        return ErrUnknownMember;
      }
      continue;
    }
    if (Error err = field->Decode(m.Raw)) {
      return err;
    }
  }
  return {};
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

Writer::Writer(Style style) : style_(style) {}

Writer& Writer::BeginObject(bool sorted) {
  Frame frame;
  frame.Object = true;
  frame.Sorted = sorted;
  stack_.push_back(std::move(frame));
  keys_.push_back(std::move(pending_key_));
  pending_key_.clear();
  return *this;
}

Writer& Writer::BeginArray() {
  stack_.push_back(Frame{});
  keys_.push_back(std::move(pending_key_));
  pending_key_.clear();
  return *this;
}

Writer& Writer::EndObject() {
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  pending_key_ = std::move(keys_.back());
  keys_.pop_back();
  Value(Close(std::move(frame)));
  return *this;
}

Writer& Writer::EndArray() { return EndObject(); }

Writer& Writer::Key(std::string_view key) {
  pending_key_.assign(key);
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Value(Quote(s));
  return *this;
}

Writer& Writer::Bool(bool b) {
  Value(b ? "true" : "false");
  return *this;
}

Writer& Writer::Int(std::int64_t n) {
  Value(std::to_string(n));
  return *this;
}

Writer& Writer::Uint(std::uint64_t n) {
  Value(std::to_string(n));
  return *this;
}

Writer& Writer::Null() {
  Value("null");
  return *this;
}

Writer& Writer::Raw(std::string_view raw) {
  Value(std::string(raw));
  return *this;
}

std::string Writer::Take() {
  std::string out = std::move(out_);
  out_.clear();
  return out;
}

void Writer::Value(std::string text) {
  if (stack_.empty()) {
    out_ = std::move(text);
    return;
  }
  stack_.back().Items.emplace_back(std::move(pending_key_), std::move(text));
  pending_key_.clear();
}

std::string Writer::Close(Frame frame) {
  const char open = frame.Object ? '{' : '[';
  const char close = frame.Object ? '}' : ']';
  std::string out(1, open);
  if (frame.Items.empty()) {
    out += close;
    return out;
  }
  if (frame.Sorted) {
    std::stable_sort(frame.Items.begin(), frame.Items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  const bool indent = style_ == Style::kIndent;
  // After the pop, the stack's size is this container's own nesting level.
  const std::string inner = indent ? "\n" + std::string(2 * (stack_.size() + 1), ' ') : "";
  bool first = true;
  for (auto& [key, value] : frame.Items) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += inner;
    if (frame.Object) {
      AppendQuoted(out, key);
      out += indent ? ": " : ":";
    }
    out += value;
  }
  if (indent) {
    out += '\n';
    out.append(2 * stack_.size(), ' ');
  }
  out += close;
  return out;
}

}  // namespace corvane::jsonx
