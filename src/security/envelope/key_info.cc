#include "security/envelope/key_info.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <boost/json.hpp>

#include "platform/text.h"

namespace corvane::envelope {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data, std::size_t bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, bytes);
}

// A JSON string as we write it: UTF-8 (invalid bytes become U+FFFD), quotes, backslashes
// and controls escaped, and <, >, &, U+2028, U+2029 escaped so the text is safe to embed.
void AppendJSONString(std::string& out, std::string_view s) {
  std::string valid = text::ToValidUTF8(s);
  out.push_back('"');
  for (std::size_t i = 0; i < valid.size();) {
    auto r = text::DecodeRune(std::string_view(valid).substr(i));
    char32_t c = r.value;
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
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.append(valid, i, r.size);
        }
    }
    i += r.size;
  }
  out.push_back('"');
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  const Error bad =
      Error::New(fmt::format("parsing time {}: not an RFC 3339 time", text::Quote(s)));
  unsigned year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return Fail(bad);
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Fail(bad);
  }
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      }
      ++pos;
    }
    std::size_t n = pos - start;
    if (n == 0) {
      return Fail(bad);
    }
    for (; n < 9; ++n) {
      nanos *= 10;
    }
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z' && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    unsigned oh, om;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(bad);
    }
    offset = (s[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return Fail(bad);
  }
  Time t;
  t.unix_seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  // An offset may carry the instant out of the four-digit years; such a time could not be
  // written back as RFC 3339, so it is refused here rather than when it is saved.
  constexpr std::int64_t kFirst = -62'167'219'200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kEnd = 253'402'300'800;    // 10000-01-01T00:00:00Z
  if (t.unix_seconds < kFirst || t.unix_seconds >= kEnd) {
    return Fail(bad);
  }
  return t;
}

std::string FormatRFC3339(const Time& t, bool with_fraction) {
  std::int64_t days = t.unix_seconds / 86400;
  std::int64_t secs = t.unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (with_fraction && t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  out += "Z";
  return out;
}

std::string KIDOf(std::string_view public_key) { return Sha256Hex(public_key, 8); }

std::string FingerprintOf(std::string_view public_key) {
  return Sha256Hex(public_key, SHA256_DIGEST_LENGTH);
}

Result<KeyInfo> ParseKeyInfo(std::string_view json) {
  boost::json::value v;
  try {
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    v = boost::json::parse(boost::json::string_view(json.data(), json.size()), {}, opts);
  } catch (const std::exception&) {
    return Fail(Error::New("invalid JSON"));
  }
  KeyInfo info;
  if (v.is_null()) {
    return info;
  }
  if (!v.is_object()) {
    return Fail(Error::New("the sealed key is not a JSON object"));
  }
  struct Member {
    std::string_view name;
    std::string* target;
  };
  const Member strings[] = {{"kid", &info.KID},
                            {"suite", &info.Suite},
                            {"public_key", &info.PublicKey},
                            {"fingerprint", &info.Fingerprint}};
  for (const auto& kv : v.as_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const boost::json::value& value = kv.value();
    bool known = false;
    for (const Member& m : strings) {
      if (!text::EqualFoldASCII(key, m.name)) {
        continue;
      }
      known = true;
      if (value.is_string()) {
        *m.target =
            text::ToValidUTF8(std::string_view(value.as_string().data(), value.as_string().size()));
      } else if (value.is_null()) {
        m.target->clear();
      } else {
        return Fail(Error::New(fmt::format("member \"{}\" is not a string", m.name)));
      }
    }
    if (!known && text::EqualFoldASCII(key, "not_after")) {
      if (value.is_null()) {
        continue;
      }
      if (!value.is_string()) {
        return Fail(Error::New("member \"not_after\" is not a string"));
      }
      auto t = ParseRFC3339(std::string_view(value.as_string().data(), value.as_string().size()));
      if (!t) {
        return Fail(t.error());
      }
      info.NotAfter = *t;
    }
  }
  return info;
}

std::string KeyInfoJSON(const KeyInfo& info) {
  std::string out = "{\"kid\":";
  AppendJSONString(out, info.KID);
  out += ",\"suite\":";
  AppendJSONString(out, info.Suite);
  out += ",\"public_key\":";
  AppendJSONString(out, info.PublicKey);
  out += ",\"not_after\":";
  AppendJSONString(out, FormatRFC3339(info.NotAfter));
  if (!info.Fingerprint.empty()) {
    out += ",\"fingerprint\":";
    AppendJSONString(out, info.Fingerprint);
  }
  out += "}";
  return out;
}

}  // namespace corvane::envelope
