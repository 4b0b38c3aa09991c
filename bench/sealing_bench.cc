// Throughput of opening sealed replies and the cost of sealing a request, side by side with
// the primitives they are built on: OpenSSL's own ChaCha20-Poly1305 sealing of 16 KiB blocks
// and one X25519 key agreement. See bench/README.md for the targets and the figures.

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <thread>

#include "security/envelope/envelope.h"
#include "security/envelope/receiver.h"
#include "security/hpke/hpke.h"

namespace {

using namespace corvane;

constexpr std::string_view kChatPath = "/v1/sealed/chat/completions";

// Reads a string it does not own, so that an iteration costs no copy of the input.
class ViewReader : public io::ReadCloser {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  io::ReadResult Read(std::span<char> buf) override {
    if (data_.empty()) {
      return {0, io::ErrEOF};
    }
    std::size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return {n, {}};
  }
  void Close() override {}

 private:
  std::string_view data_;
};

// One sealed exchange, set up once.
struct Exchange {
  Exchange() {
    Receiver.emplace(std::move(*envelope::Receiver::Generate()));
    Client.emplace(std::move(*envelope::NewSealer(Receiver->Info())));
    auto sealed = Client->Seal("POST", kChatPath, "{}");
    Opener.emplace(std::move(sealed->Opener));
    Reply.emplace(std::move(Receiver->OpenRequest("POST", kChatPath, sealed->Body)->Reply));
  }
  std::optional<envelope::Receiver> Receiver;
  std::optional<envelope::Sealer> Client;
  std::optional<envelope::Opener> Opener;
  std::optional<envelope::ReplySealer> Reply;
};

void BM_OpenSSLChaCha20Poly1305Seal16KiB(benchmark::State& state) {
  const unsigned char key[32] = {1};
  unsigned char nonce[12] = {2};
  std::string in(16 * 1024, 'x');
  std::string out(in.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  for (auto _ : state) {
    int n = 0;
    int fin = 0;
    ++nonce[0];
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(in.data()),
                      static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_OpenSSLChaCha20Poly1305Seal16KiB);

// A sealed stream of 16 events of 65,535 plain bytes (the largest chunk), read through the
// whole opener: line reading, base64url decoding, AEAD, unpadding, copying out.
void BM_OpenStream64KiBEvents(benchmark::State& state) {
  Exchange ex;
  auto sealer = ex.Reply->Stream(200);
  std::string chunk(65'535, 'c');
  std::string text;
  constexpr int kEvents = 16;
  for (int i = 0; i < kEvents; ++i) {
    text += *sealer.Event(chunk, i == kEvents - 1);
  }
  std::string buf(32 * 1024, '\0');
  for (auto _ : state) {
    http::Response resp;
    resp.StatusCode = 200;
    resp.Header.Set("Content-Type", "text/event-stream");
    resp.Header.Set("X-Corvane-Sealed", "1");
    resp.Body = std::make_unique<ViewReader>(text);
    auto opened = ex.Opener->Open(std::move(resp));
    std::size_t total = 0;
    for (;;) {
      io::ReadResult r = opened->Body->Read(buf);
      total += r.N;
      if (r.Err) {
        if (!Is(r.Err, io::ErrEOF)) {
          state.SkipWithError("stream failed");
        }
        break;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEvents * chunk.size()));
}
BENCHMARK(BM_OpenStream64KiBEvents);

void BM_OpenBody1MiB(benchmark::State& state) {
  Exchange ex;
  std::string plain(1 << 20, 'b');
  std::string sealed = *ex.Reply->SealBody(200, "application/json", plain);
  std::string buf(64 * 1024, '\0');
  for (auto _ : state) {
    http::Response resp;
    resp.StatusCode = 200;
    resp.Header.Set("Content-Type", "application/x-corvane-sealed");
    resp.Header.Set("X-Corvane-Content-Type", "application/json");
    resp.ContentLength = static_cast<std::int64_t>(sealed.size());
    resp.Body = std::make_unique<ViewReader>(sealed);
    auto opened = ex.Opener->Open(std::move(resp));
    if (!opened) {
      state.SkipWithError("body did not open");
      break;
    }
    std::size_t total = 0;
    for (;;) {
      io::ReadResult r = opened->Body->Read(buf);
      total += r.N;
      if (r.Err) {
        break;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_OpenBody1MiB);

// One agreement as the request path makes it: with a peer key parsed once (a Sealer holds
// its gateway key that way).
void BM_X25519KeyAgreement(benchmark::State& state) {
  auto a = hpke::PrivateKey::Generate();
  auto b = hpke::PrivateKey::Generate();
  auto peer = hpke::PublicKey::FromBytes(b->Public().Bytes());
  for (auto _ : state) {
    auto shared = a->DH(*peer);
    benchmark::DoNotOptimize(shared->data());
  }
}
BENCHMARK(BM_X25519KeyAgreement);

// Making one key pair: a random scalar and its public key (what the pool's thread does).
void BM_X25519KeyGeneration(benchmark::State& state) {
  for (auto _ : state) {
    auto key = hpke::PrivateKey::Generate();
    benchmark::DoNotOptimize(key->Public().Bytes().data());
  }
}
BENCHMARK(BM_X25519KeyGeneration);

// Seal as a request makes it: the encapsulation (ephemeral key and agreement) from the
// sealer's own pool while one is waiting; the tight loop drains the pool, so some are made
// inline.
void BM_Seal1KiB(benchmark::State& state) {
  Exchange ex;
  std::string body(1024, 'r');
  for (auto _ : state) {
    auto sealed = ex.Client->Seal("POST", kChatPath, body);
    benchmark::DoNotOptimize(sealed->Body.data());
  }
}
BENCHMARK(BM_Seal1KiB);

// Seal with its encapsulation made ahead of time: the clock stops while the pool refills, so
// every timed Seal finds one waiting. This is the request path of a sealer in steady use: the
// key schedule, padding, one seal and the export.
void BM_Seal1KiBAhead(benchmark::State& state) {
  Exchange ex;
  std::string body(1024, 'r');
  (void)ex.Client->Seal("POST", kChatPath, body);  // a sealer's second Seal starts its pool
  for (auto _ : state) {
    if (ex.Client->ReadyAhead() == 0) {
      state.PauseTiming();
      while (ex.Client->ReadyAhead() < 8) {
        std::this_thread::yield();
      }
      state.ResumeTiming();
    }
    auto sealed = ex.Client->Seal("POST", kChatPath, body);
    benchmark::DoNotOptimize(sealed->Body.data());
  }
}
BENCHMARK(BM_Seal1KiBAhead);

// Seal with everything made on the request path: a fresh random scalar, its public key (one
// scalar multiplication), the agreement (another), then everything BM_Seal1KiBAhead does.
void BM_Seal1KiBKeyInline(benchmark::State& state) {
  Exchange ex;
  std::string body(1024, 'r');
  unsigned char scalar[32];
  for (auto _ : state) {
    RAND_bytes(scalar, sizeof scalar);
    auto sealed = ex.Client->SealWithEphemeralForTest(
        "POST", kChatPath, body,
        std::string_view(reinterpret_cast<const char*>(scalar), sizeof scalar));
    benchmark::DoNotOptimize(sealed->Body.data());
  }
  OPENSSL_cleanse(scalar, sizeof scalar);
}
BENCHMARK(BM_Seal1KiBKeyInline);

}  // namespace

BENCHMARK_MAIN();
