// Fuzzes what the client reads from the gateway as plain JSON (the model catalogue, the
// balance and a usage page) and the Markdown writer that puts model text on a terminal.
// Input: one byte choosing the mode (and, for the writer, where the text is cut), then the
// body.

#include <cstdint>
#include <string>

#include "client/account.h"
#include "client/markdown.h"
#include "client/models.h"
#include "platform/io.h"

namespace {

using namespace corvane;

std::string Render(std::string_view text, std::size_t piece) {
  io::StringWriter out;
  client::MarkdownWriter w(out);
  for (std::size_t i = 0; i < text.size(); i += piece) {
    if (w.Write(text.substr(i, piece))) {
      __builtin_trap();
    }
  }
  if (w.Close()) {
    __builtin_trap();
  }
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  switch (mode % 3) {
    case 0: {  // the catalogue
      auto models = client::DecodeModels(body);
      if (!models) {
        break;
      }
      for (const auto& m : *models) {
        if (m.ID.empty()) {
          __builtin_trap();
        }
        (void)client::ContextLabel(m.ContextLength);
        (void)client::USDLabel(m.PromptPerM);
        (void)client::USDLabel(m.CompletionPerM);
      }
      auto sorted = *models;
      client::SortModels(sorted, static_cast<client::ModelSort>(mode / 3 % 4), mode & 0x80);
      (void)client::FuzzyModels(*models, body.substr(0, 8));
      (void)client::SelectedModelsJSON(body, sorted);
      break;
    }
    case 1: {  // the balance and a usage page
      (void)client::DecodeCredits(body);
      if (auto page = client::DecodeUsagePage(body)) {
        if (auto next = client::NextUsageQuery(*page, 50)) {
          (void)client::UsagePath(*next);
        }
      }
      break;
    }
    case 2: {  // model text cut into pieces prints as it would whole
      const std::size_t piece = 1 + mode / 3 % 7;
      if (Render(body, piece) != Render(body, body.size() + 1)) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
