#include "client/known_keys.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "client/client.h"
#include "client/config/private_files.h"
#include "client/known_keys_file.h"
#include "platform/fs.h"

namespace corvane::client {
namespace {

// Paths are UTF-8 with "/" separators on every system; a narrow std::filesystem::path would be
// in the ANSI code page on Windows, which cannot hold every name.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  const std::u8string dir = p.parent_path().generic_u8string();
  const std::u8string name = p.filename().generic_u8string();
  return {dir.empty() ? std::string(".") : std::string(dir.begin(), dir.end()),
          std::string(name.begin(), name.end())};
}

// The document in path; a missing file or directory is an empty store.
Result<KnownKeysFile> Load(const std::string& path) {
  KnownKeysFile doc;
  const auto [dir, name] = SplitPath(path);
  auto data = config::Read(dir, name);
  if (!data) {
    if (fs::IsNotExist(data.error())) {
      return doc;
    }
    return Fail(
        Error::Wrap(fmt::format("read {}: {}", path, data.error().Message()), data.error()));
  }
  auto decoded = DecodeKnownKeys(*data);
  if (!decoded) {
    const Error& err = decoded.error();
    return Fail(
        Error::Wrap(fmt::format("{} is damaged ({}); fix or delete it", path, err.Message()), err));
  }
  return std::move(*decoded);
}

}  // namespace

envelope::KeyInfo KnownKey::Info() const {
  envelope::KeyInfo info;
  info.KID = KID;
  info.Suite = Suite;
  info.PublicKey = PublicKey;
  info.Fingerprint = Fingerprint;
  return info;
}

bool KnownKey::Matches(const envelope::KeyInfo& offered) const {
  return KID == offered.KID && Suite == offered.Suite && PublicKey == offered.PublicKey;
}

std::string_view PinWord(PinStatus status) {
  switch (status) {
    case PinStatus::PinMatch:
      return "match";
    case PinStatus::PinNew:
      return "new";
    case PinStatus::PinReplaced:
      return "replaced";
  }
  return "match";
}

std::string DateOf(const timefmt::Time& t) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(t.Seconds)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string KeyMismatchError::Message() const {
  return fmt::format(
      "the sealed key of {} changed: pinned kid {} (since {}), the gateway now "
      "offers kid {}",
      BaseURL, Pinned.KID, DateOf(Pinned.PinnedAt), Got.KID);
}

timefmt::Time NowUTCSeconds() {
  return timefmt::Time{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
}

Result<std::optional<KnownKey>> KnownKeys::Get(std::string_view base_url) const {
  auto doc = Load(path_);
  if (!doc) {
    return Fail(doc.error());
  }
  auto it = doc->Gateways.find(base_url);
  if (it == doc->Gateways.end()) {
    return std::optional<KnownKey>();
  }
  return std::optional<KnownKey>(it->second);
}

Error KnownKeys::Put(std::string_view base_url, const KnownKey& key) const {
  // A damaged file stops here, so it is never overwritten.
  auto doc = Load(path_);
  if (!doc) {
    return doc.error();
  }
  doc->Gateways[std::string(base_url)] = key;
  doc->Version = 1;
  const auto [dir, name] = SplitPath(path_);
  return config::Write(dir, name, EncodeKnownKeys(*doc));
}

Result<PinStatus> KnownKeys::Check(std::string_view base_url, bool repin,
                                   const envelope::KeyInfo& offered) const {
  auto pin = Get(base_url);
  if (!pin) {
    return Fail(pin.error());
  }
  if (*pin && (*pin)->Matches(offered)) {
    auto valid = envelope::NewSealer((*pin)->Info());
    if (valid) {
      return PinStatus::PinMatch;
    }
    if (!repin) {
      return Fail(Error::Wrap(
          fmt::format("the pin for {} in {} is damaged ({}), although it names the key the "
                      "gateway offers; run `corvane key --repin` to pin that key again",
                      base_url, path_, valid.error().Message()),
          valid.error()));
    }
  } else if (*pin && !repin) {
    return Fail(Error::From(KeyMismatchError{std::string(base_url), **pin, offered, path_}));
  }
  KnownKey key;
  key.KID = offered.KID;
  key.Suite = offered.Suite;
  key.PublicKey = offered.PublicKey;
  key.Fingerprint = offered.Fingerprint;
  key.PinnedAt = NowUTCSeconds();
  if (Error err = Put(base_url, key)) {
    return Fail(err);
  }
  return pin->has_value() ? PinStatus::PinReplaced : PinStatus::PinNew;
}

Result<envelope::Sealer> Client::FetchKey(const Context& ctx) const {
  auto body = GetJSON(ctx, "/sealed/key");
  if (!body) {
    return Fail(Error::Wrap("fetch the sealed key: " + body.error().Message(), body.error()));
  }
  auto info = envelope::ParseKeyInfo(*body);
  if (!info) {
    return Fail(
        Error::Wrap("fetch the sealed key: bad reply: " + info.error().Message(), info.error()));
  }
  auto sealer = envelope::NewSealer(*info);
  if (!sealer) {
    return Fail(Error::Wrap("fetch the sealed key: " + sealer.error().Message(), sealer.error()));
  }
  return std::move(*sealer);
}

Result<std::pair<envelope::Sealer, PinStatus>> Client::PinnedSealer(const Context& ctx) const {
  auto pin = pins_.Get(base_);
  if (!pin) {
    return Fail(pin.error());
  }
  if (*pin) {
    auto sealer = envelope::NewSealer((*pin)->Info());
    if (!sealer) {
      return Fail(Error::Wrap(fmt::format("the pinned key in {} is unusable ({}); run `corvane "
                                          "key --repin`",
                                          pins_.Path(), sealer.error().Message()),
                              sealer.error()));
    }
    return std::make_pair(std::move(*sealer), PinStatus::PinMatch);
  }
  auto fetched = FetchKey(ctx);
  if (!fetched) {
    return Fail(fetched.error());
  }
  auto status = pins_.Check(base_, false, fetched->Info());
  if (!status) {
    return Fail(status.error());
  }
  return std::make_pair(std::move(*fetched), *status);
}

}  // namespace corvane::client
