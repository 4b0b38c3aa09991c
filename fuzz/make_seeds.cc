// Writes the seed inputs of the fuzz targets (run by scripts/fuzz.sh --seeds). Events and
// bodies are sealed under the fixed reply key of fuzz_support.h so that the fuzzer starts
// from inputs that open and can explore the checks after the AEAD.

#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "security/envelope/envelope.h"
#include "security/envelope/receiver.h"
#include "security/hpke/chacha20poly1305.h"

namespace {

using namespace corvane;

void Write(const std::string& dir, const std::string& name, char first, const std::string& body) {
  std::ofstream(dir + "/" + name, std::ios::binary) << first << body;
}

envelope::ReplySealer Sealer() {
  return envelope::ReplySealer(std::move(*hpke::Aead::New(fuzz::ReplyKey().View())));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds STREAM_DIR BODY_DIR\n");
    return 2;
  }
  const std::string stream_dir = argv[1];
  const std::string body_dir = argv[2];

  {
    auto sealer = Sealer();
    auto s = sealer.Stream(200);
    std::string text = ": comment\n\n";
    text += *s.Event("data: {\"a\":1}\n\n", false);
    std::string e1 = *s.EventData(std::string(600, 'y'), false);
    text +=
        "event: x\r\nid: 1\r\ndata:" + e1.substr(0, 50) + "\r\ndata: " + e1.substr(50) + "\r\n\r\n";
    text += *s.Event("", false);
    text += *s.Event("data: [DONE]\n\n", true);
    // The seed must really open, or the fuzzer never gets past the AEAD.
    envelope::Opener opener(fuzz::ReplyKey());
    http::Response resp;
    resp.StatusCode = 200;
    resp.Header.Set("Content-Type", "text/event-stream");
    resp.Header.Set("X-Corvane-Sealed", "1");
    resp.Body = std::make_unique<fuzz::PieceReader>(text, 1000);
    auto opened = opener.Open(std::move(resp));
    auto plain = io::ReadAtMost(*opened->Body, 1 << 20);
    if (!plain || plain->find("[DONE]") == std::string::npos) {
      std::fprintf(stderr, "make_seeds: the seed stream does not open\n");
      return 1;
    }
    Write(stream_dir, "valid", 0, text);
    Write(stream_dir, "valid-small-reads", 7, text);
    Write(stream_dir, "after-end", 0, text + *Sealer().Stream(200).Event("x", false));
  }
  {
    auto sealer = Sealer();
    Write(body_dir, "sealed-body", 0, *sealer.SealBody(200, "application/json", R"({"ok":true})"));
    Write(body_dir, "unsealed-error", 1,
          R"({"error":{"message":"slow\tdown","type":"rate_limit_error","code":"rate_limited"}})");
    Write(body_dir, "unsealed-numeric-code", 1, R"({"error":{"message":"m","code":429}})");
    auto receiver = envelope::Receiver::FromSeed(std::string(32, 's'));
    Write(body_dir, "key-info", 2, receiver->KeyInfoJSON());
    Write(body_dir, "text", 3, " Text/Event-Stream; charset=\"x\" \x1b\xff\xe2\x80\xa8");
  }
  return 0;
}
