// Fuzzes what the client reads from the gateway outside a stream: sealed whole bodies, the
// unsealed error answer (JSON), the published key (JSON) and the small text helpers.
// Input: one byte choosing the mode and status, then the body.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/http/header.h"
#include "platform/text.h"
#include "security/envelope/base64url.h"
#include "security/envelope/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  if (size < 1) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  switch (mode % 4) {
    case 0: {  // a sealed whole body
      envelope::Opener opener(fuzz::ReplyKey());
      http::Response resp;
      resp.StatusCode = 200;
      resp.Header.Set("Content-Type", "application/x-corvane-sealed");
      resp.Header.Set("X-Corvane-Content-Type", "application/json");
      resp.Body = std::make_unique<fuzz::PieceReader>(std::move(body), 1 + mode);
      auto opened = opener.Open(std::move(resp));
      if (opened) {
        auto plain = io::ReadAtMost(*opened->Body, 64u << 20);
        if (!plain || static_cast<std::int64_t>(plain->size()) != opened->ContentLength) {
          __builtin_trap();
        }
      } else if (!Is(opened.error(), envelope::ErrNotOpened)) {
        __builtin_trap();
      }
      break;
    }
    case 1: {  // an unsealed answer
      envelope::Opener opener(fuzz::ReplyKey());
      http::Response resp;
      resp.StatusCode = 400 + mode;
      resp.Header.Set("Content-Type", "application/json");
      resp.Header.Set("Retry-After", body.substr(0, 80));
      resp.Body = std::make_unique<fuzz::PieceReader>(std::move(body), 1 + mode);
      auto opened = opener.Open(std::move(resp));
      const envelope::UnsealedError* u =
          opened ? nullptr : As<envelope::UnsealedError>(opened.error());
      if (u == nullptr || text::RuneCount(u->Message) > 300 || text::RuneCount(u->Code) > 64) {
        __builtin_trap();
      }
      break;
    }
    case 2: {  // the published key
      auto info = envelope::ParseKeyInfo(body);
      if (info) {
        // Whatever was accepted is written back in a form that reads the same.
        auto again = envelope::ParseKeyInfo(envelope::KeyInfoJSON(*info));
        if (!again || again->NotAfter != info->NotAfter || again->KID != info->KID) {
          __builtin_trap();
        }
        auto client = envelope::NewSealer(*info);
        if (client && !(envelope::NewSealer(client->Info()))) {
          __builtin_trap();
        }
      }
      break;
    }
    default: {
      std::string cleaned = envelope::CleanText(body, 64);
      for (char c : cleaned) {
        if (c == '\n' || c == '\t' || c == '\r') {
          __builtin_trap();
        }
      }
      (void)http::MediaType(body);
      (void)envelope::Base64URLDecode(body);
      break;
    }
  }
  return 0;
}
