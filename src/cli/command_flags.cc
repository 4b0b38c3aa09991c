#include "cli/command_flags.h"

#include <cstdlib>

namespace corvane::cli {

std::vector<std::string> Choices(const FlagSpec& declared) {
  std::vector<std::string> out;
  if (declared.Kind != FlagKind::kChoice) {
    return out;
  }
  for (std::string_view rest = declared.Placeholder; !rest.empty();) {
    const std::size_t bar = rest.find('|');
    out.emplace_back(rest.substr(0, bar));
    rest.remove_prefix(bar == std::string_view::npos ? rest.size() : bar + 1);
  }
  return out;
}

void FlagValues::Define(flags::FlagSet& set, std::span<const FlagSpec> specs,
                        const EnvLookup& env) {
  set_ = &set;
  for (const FlagSpec& declared : specs) {
    Slot* slot = nullptr;
    if (auto shared = by_name_.find(declared.SameAs);
        !declared.SameAs.empty() && shared != by_name_.end()) {
      slot = shared->second;
    } else {
      slot = &slots_.emplace_back();
    }
    slot->Names.emplace_back(declared.Name);
    by_name_.emplace(std::string(declared.Name), slot);

    const std::string fallback = declared.FallbackEnv.empty() || !env
                                     ? std::string(declared.Fallback)
                                     : env(declared.FallbackEnv);
    std::string name(declared.Name);
    std::string usage(declared.Usage);
    switch (declared.Kind) {
      case FlagKind::kSwitch:
        set.BoolVar(&slot->On, std::move(name), flags::ParseBool(fallback).value_or(false),
                    std::move(usage));
        break;
      case FlagKind::kNumber:
        set.Int64Var(&slot->Number, std::move(name), flags::ParseInt64(fallback).value_or(0),
                     std::move(usage));
        break;
      case FlagKind::kText:
      case FlagKind::kChoice:
      case FlagKind::kFile:
        set.StringVar(&slot->Text, std::move(name), fallback, std::move(usage));
        break;
    }
  }
}

const FlagValues::Slot& FlagValues::Find(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    // A command reading a flag it did not declare: a fault in the program, not in the input.
    std::abort();
  }
  return *it->second;
}

bool FlagValues::Switch(std::string_view name) const { return Find(name).On; }

const std::string& FlagValues::Text(std::string_view name) const { return Find(name).Text; }

std::int64_t FlagValues::Number(std::string_view name) const { return Find(name).Number; }

bool FlagValues::IsSet(std::string_view name) const {
  const Slot& slot = Find(name);
  if (set_ == nullptr) {
    return false;
  }
  for (const std::string& each : slot.Names) {
    if (set_->IsSet(each)) {
      return true;
    }
  }
  return false;
}

}  // namespace corvane::cli
