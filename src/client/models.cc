#include "client/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/jsonx.h"
#include "platform/text.h"

namespace corvane::client {
namespace {

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Whether s is a float as the gateway may write one in a string: optional sign, then a
// decimal mantissa with an optional exponent, or "0x" and a hexadecimal mantissa with a
// mandatory binary exponent ("0x1.8p3"). strtod alone would also take "0x1.8", " 1" or
// "1e", which are not numbers here.
bool WellFormedFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  std::size_t digits = 0;
  for (; i < s.size() && IsDigit(s[i], hex); ++i) {
    ++digits;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && IsDigit(s[i], hex); ++i) {
      ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  const char exp_lower = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == exp_lower || s[i] == exp_lower - 32)) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    std::size_t exp_digits = 0;
    for (; i < s.size() && IsDigit(s[i], false); ++i) {
      ++exp_digits;
    }
    if (exp_digits == 0) {
      return false;
    }
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

// The special values: an optionally signed "inf" or "infinity", or an unsigned "nan", in
// any case.
std::optional<double> Special(std::string_view s) {
  double sign = 1;
  std::string_view word = s;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    sign = word[0] == '-' ? -1 : 1;
    word.remove_prefix(1);
  }
  const std::string lower = text::ToLowerASCII(word);
  if (lower == "inf" || lower == "infinity") {
    return sign * HUGE_VAL;
  }
  if (lower == "nan" && word.size() == s.size()) {
    return std::nan("");
  }
  return std::nullopt;
}

// Text to a float: out of range gives an infinity (or 0 below the smallest value), text that
// does not parse gives 0.
double ParseFloat(std::string_view s) {
  if (auto special = Special(s)) {
    return *special;
  }
  if (!WellFormedFloat(s)) {
    return 0;
  }
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

// Floats become integers by truncation; values an int64 cannot hold (infinities, not a
// number, beyond ±9.2e18) count as unknown rather than wrapping.
std::int64_t Truncate(double v) {
  if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) {
    return 0;
  }
  return static_cast<std::int64_t>(v);
}

Error BadReply(const Error& cause) {
  return Error::Wrap(std::string(kModelsBadReply) + cause.Message(), cause);
}

Model DecodeEntry(const std::vector<jsonx::Member>& members, bool* ok) {
  Model m;
  auto id = jsonx::String(jsonx::Find(members, "id"));
  *ok = id && !id->empty();
  if (!*ok) {
    return m;
  }
  m.ID = std::move(*id);
  auto name = jsonx::String(jsonx::Find(members, "display_name"));
  if (!name || name->empty()) {
    name = jsonx::String(jsonx::Find(members, "name"));
  }
  if (name) {
    m.Name = std::move(*name);
  }
  m.ContextLength = Truncate(Number(jsonx::Find(members, "context_length")));
  const std::string_view pricing_raw = jsonx::Find(members, "pricing");
  if (!pricing_raw.empty() && jsonx::KindOf(pricing_raw) == jsonx::Kind::kObject) {
    auto pricing = jsonx::Members(pricing_raw);
    if (pricing) {
      const bool per_million = std::any_of(pricing->begin(), pricing->end(),
                                           [](const auto& p) { return p.Key == "prompt_per_1m"; });
      if (per_million) {
        m.PromptPerM = Number(jsonx::Find(*pricing, "prompt_per_1m"));
        m.CompletionPerM = Number(jsonx::Find(*pricing, "completion_per_1m"));
      } else {
        m.PromptPerM = Number(jsonx::Find(*pricing, "prompt")) * 1e6;
        m.CompletionPerM = Number(jsonx::Find(*pricing, "completion")) * 1e6;
      }
    }
  }
  const std::string_view sealed = jsonx::Find(members, "sealed_ok");
  if (!sealed.empty()) {
    if (jsonx::IsNull(sealed)) {
      m.Sealed = false;
    } else if (auto b = jsonx::Bool(sealed)) {
      m.Sealed = *b;
    }
  }
  if (auto tools = jsonx::Bool(jsonx::Find(members, "supports_tools"))) {
    m.SupportsTools = *tools;
  }
  return m;
}

// The key by which a model sorts for the price and context keys. Not-a-number counts as
// unknown (0), so the order stays a strict weak order whatever the gateway sends.
double Key(double v) { return std::isnan(v) ? 0 : v; }

std::string HaystackOf(const Model& m) { return text::ToLower(m.ID + " " + m.Name); }

}  // namespace

double Number(std::string_view raw) {
  if (raw.empty()) {
    return 0;
  }
  switch (jsonx::KindOf(raw)) {
    case jsonx::Kind::kNumber: {
      auto text = jsonx::Number(raw);
      if (!text) {
        return 0;
      }
      const double v = ParseFloat(*text);
      return std::isinf(v) ? 0 : v;
    }
    case jsonx::Kind::kString: {
      auto s = jsonx::String(raw);
      return s ? ParseFloat(text::TrimSpace(*s)) : 0;
    }
    default:
      return 0;
  }
}

Result<std::vector<Model>> DecodeModels(std::string_view body) {
  std::vector<Model> models;
  auto whole = jsonx::Whole(body);
  if (!whole) {
    return Fail(BadReply(whole.error()));
  }
  if (jsonx::IsNull(*whole)) {
    return models;
  }
  auto top = jsonx::Members(*whole);
  if (!top) {
    return Fail(BadReply(top.error()));
  }
  const std::string_view data = jsonx::Find(*top, "data");
  if (data.empty() || jsonx::IsNull(data)) {
    return models;
  }
  auto elements = jsonx::Elements(data);
  if (!elements) {
    return Fail(BadReply(elements.error()));
  }
  std::vector<std::vector<jsonx::Member>> entries;
  entries.reserve(elements->size());
  for (std::string_view element : *elements) {
    if (jsonx::IsNull(element)) {
      entries.emplace_back();
      continue;
    }
    auto members = jsonx::Members(element);
    if (!members) {
      return Fail(BadReply(members.error()));
    }
    entries.push_back(std::move(*members));
  }
  for (const auto& entry : entries) {
    bool ok = false;
    Model m = DecodeEntry(entry, &ok);
    if (ok) {
      models.push_back(std::move(m));
    }
  }
  return models;
}

std::vector<Model> FuzzyModels(std::span<const Model> models, std::string_view search) {
  const std::string q = text::ToLower(text::TrimSpace(search));
  for (const Model& m : models) {
    if (text::ToLower(m.ID) == q) {
      return {m};
    }
  }
  std::vector<Model> found;
  for (const Model& m : models) {
    const std::string h = HaystackOf(m);
    std::string_view rest_h = h;
    std::string_view rest_q = q;
    while (!rest_q.empty() && !rest_h.empty()) {
      const text::Rune want = text::DecodeRune(rest_q);
      const text::Rune have = text::DecodeRune(rest_h);
      if (want.Value == have.Value) {
        rest_q.remove_prefix(want.Size);
      }
      rest_h.remove_prefix(have.Size);
    }
    if (rest_q.empty()) {
      found.push_back(m);
    }
  }
  return found;
}

std::vector<Model> FilterModels(std::span<const Model> models, std::string_view filter) {
  const std::string needle = text::ToLower(filter);
  std::vector<Model> kept;
  for (const Model& m : models) {
    if (HaystackOf(m).find(needle) != std::string::npos) {
      kept.push_back(m);
    }
  }
  return kept;
}

std::span<const ModelSortName> ModelSortNames() {
  static constexpr ModelSortName kNames[] = {{"id", ModelSort::kID},
                                             {"input", ModelSort::kInput},
                                             {"output", ModelSort::kOutput},
                                             {"context", ModelSort::kContext}};
  return kNames;
}

void SortModels(std::vector<Model>& models, ModelSort key, bool reverse) {
  std::stable_sort(models.begin(), models.end(), [key, reverse](const Model& x, const Model& y) {
    const Model& a = reverse ? y : x;
    const Model& b = reverse ? x : y;
    switch (key) {
      case ModelSort::kInput:
        if (Key(a.PromptPerM) != Key(b.PromptPerM)) {
          return Key(a.PromptPerM) < Key(b.PromptPerM);
        }
        break;
      case ModelSort::kOutput:
        if (Key(a.CompletionPerM) != Key(b.CompletionPerM)) {
          return Key(a.CompletionPerM) < Key(b.CompletionPerM);
        }
        break;
      case ModelSort::kContext:
        if (a.ContextLength != b.ContextLength) {
          return a.ContextLength > b.ContextLength;
        }
        break;
      case ModelSort::kID:
        break;
    }
    return a.ID < b.ID;
  });
}

std::string ContextLabel(std::int64_t n) {
  if (n < 1) {
    return "-";
  }
  if (n < 1000) {
    return std::to_string(n);
  }
  if (n < 999'500) {
    return std::to_string((n + 500) / 1000) + "K";
  }
  // Tenths of a million, rounded half up (unsigned, so the top of the range cannot overflow).
  const std::uint64_t t = (static_cast<std::uint64_t>(n) + 50'000) / 100'000;
  const std::uint64_t m = t / 10;
  if (t % 10 == 0) {
    return std::to_string(m) + "M";
  }
  return fmt::format("{}.{}M", m, t % 10);
}

std::string USDLabel(double price) {
  if (!(price > 0) || price > 9e12) {
    return "-";
  }
  auto u = static_cast<std::int64_t>(std::ceil(price * 1'000'000 - 0.000001));
  if (u < 1) {
    u = 1;
  }
  std::string frac = fmt::format("{:06}", u % 1'000'000);
  frac.erase(frac.find_last_not_of('0') + 1);
  while (frac.size() < 2) {
    frac.push_back('0');
  }
  return fmt::format("${}.{}", u / 1'000'000, frac);
}

std::string ToolsLabel(const Model& model) {
  return model.SupportsTools == false ? "no tools" : "yes";
}

std::string SelectedModelsJSON(std::string_view raw_reply, std::span<const Model> selected) {
  // Members by key, the last of duplicates winning, as the output has each key once.
  std::map<std::string, std::string_view> top;
  if (auto members = jsonx::Members(raw_reply)) {
    for (auto& m : *members) {
      top[m.Key] = m.Raw;
    }
  }
  std::map<std::string, std::map<std::string, std::string_view>> by_id;
  if (auto it = top.find("data"); it != top.end()) {
    if (auto elements = jsonx::Elements(it->second)) {
      for (std::string_view element : *elements) {
        auto members = jsonx::Members(element);
        if (!members) {
          continue;
        }
        std::map<std::string, std::string_view> entry;
        for (auto& m : *members) {
          entry[m.Key] = m.Raw;
        }
        auto id = jsonx::String(jsonx::Find(*members, "id"));
        by_id[id ? *id : std::string()] = std::move(entry);
      }
    }
  }
  auto raw = [](jsonx::Writer& w, std::string_view value) {
    auto compact = jsonx::Compact(value);
    w.Raw(compact ? *compact : std::string("null"));
  };
  jsonx::Writer w;
  w.BeginObject(true);
  for (const auto& [key, value] : top) {
    if (key == "data" || key == "first_id" || key == "last_id") {
      continue;
    }
    w.Key(key);
    raw(w, value);
  }
  w.Key("data").BeginArray();
  for (const Model& m : selected) {
    auto it = by_id.find(m.ID);
    if (it == by_id.end()) {
      w.Null();
      continue;
    }
    w.BeginObject(true);
    for (const auto& [key, value] : it->second) {
      w.Key(key);
      raw(w, value);
    }
    w.EndObject();
  }
  w.EndArray();
  if (selected.empty()) {
    w.Key("first_id").Null();
    w.Key("last_id").Null();
  } else {
    w.Key("first_id").String(selected.front().ID);
    w.Key("last_id").String(selected.back().ID);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace corvane::client
