#include "cli/command_flags.h"

#include <cstdlib>

#include "platform/text.h"

namespace corvane::cli {

std::optional<int> ReadChoice(const ChoiceSet& choices, std::string_view text) {
  const std::string folded = choices.FoldCase ? text::ToLower(text) : std::string(text);
  for (const Choice& choice : choices.Words()) {
    if (choice.Word == folded) {
      return choice.Value;
    }
  }
  return std::nullopt;
}

std::string ChoiceError(std::string_view name, const ChoiceSet& choices) {
  const std::vector<Choice> words = choices.Words();
  std::string out = "--" + std::string(name) + " must be ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out += words.size() == 2 ? " or " : i + 1 == words.size() ? ", or " : ", ";
    }
    out += words[i].Word;
  }
  return out;
}

std::vector<std::string> Choices(const FlagSpec& declared) {
  std::vector<std::string> out;
  if (declared.Kind != FlagKind::kChoice || declared.Accepts == nullptr) {
    return out;
  }
  for (const Choice& choice : declared.Accepts->Words()) {
    out.emplace_back(choice.Word);
  }
  return out;
}

std::string PlaceholderOf(const FlagSpec& declared) {
  if (declared.Kind != FlagKind::kChoice) {
    return std::string(declared.Placeholder);
  }
  std::string out;
  for (const std::string& word : Choices(declared)) {
    out += (out.empty() ? "" : "|") + word;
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
      slot->Declared = &declared;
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

std::optional<std::string> FlagValues::ReadChoices() {
  for (Slot& slot : slots_) {
    const FlagSpec& declared = *slot.Declared;
    if (declared.Kind != FlagKind::kChoice || declared.Accepts == nullptr) {
      continue;
    }
    slot.Chosen.reset();
    if (slot.Text.empty() && declared.Fallback.empty()) {
      continue;  // optional, and left empty: no choice
    }
    slot.Chosen = ReadChoice(*declared.Accepts, slot.Text);
    if (!slot.Chosen) {
      return ChoiceError(declared.Name, *declared.Accepts);
    }
  }
  return std::nullopt;
}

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
