// Signing and opening an envelope against bare OpenSSL ECDSA P-256 sign and verify of the same bytes
// with the same key, in one run. Opening does everything a receiver does (sizes, base64, key and
// signature parsing, verification, message decoding and every field check); the bare figures are the
// floor set by the cryptography alone.
#include "session/base64.h"
#include "session/signed_signal.h"
#include "support/signal_fixtures.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>

namespace {

using namespace varnex::session;
using varnex::testing_support::kAccountID;
using varnex::testing_support::kClientID;
using varnex::testing_support::kHostID;
using varnex::testing_support::kNow;
using varnex::testing_support::kRequestID;

template <class T>
T orDie(std::optional<T> value) {
  if (!value) std::abort();
  return std::move(*value);
}

// A viewer's request with a typical body: a name, route wishes and a few candidates.
struct Fixture {
  P256SigningKey key = [] {
    auto k = P256SigningKey::generate();
    if (!k) std::abort();
    return std::move(*k);
  }();
  SignalMessage message = [] {
    SignalBody body;
    body.clientName = "Pad";
    body.trickle = true;
    body.persistentIdentity = true;
    body.candidates = std::vector<SignalCandidate>{
        {"candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host", "0", 0, std::nullopt},
        {"candidate:2 1 udp 1686052607 198.51.100.7 50001 typ srflx raddr 192.0.2.1 rport 50000", "0", 0,
         std::nullopt}};
    return SignalMessage::make("request", "client", kAccountID, kHostID, kClientID, kRequestID, body, kNow);
  }();
  SignedSignal envelope = [this] {
    auto e = SignedSignal::signing(message, key);
    if (!e) std::abort();
    return *e;
  }();
  std::vector<std::uint8_t> payload = orDie(base64Decode(envelope.payload));
  SignalExpectation expected = varnex::testing_support::expectRequest();

  // The same key as OpenSSL objects, parsed once, and the signature in OpenSSL's own DER form.
  EVP_PKEY* privateKey = nullptr;
  EVP_PKEY* publicKey = nullptr;
  std::vector<std::uint8_t> derSignature;

  Fixture() {
    const auto pkcs8 = *key.toPkcs8Der();
    const unsigned char* cursor = pkcs8.data();
    privateKey = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(pkcs8.size()));
    const auto& spki = key.publicKeyDer();
    cursor = spki.data();
    publicKey = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
    derSignature = bareSign();
    if (privateKey == nullptr || publicKey == nullptr || !bareVerify()) std::abort();
  }
  ~Fixture() {
    EVP_PKEY_free(privateKey);
    EVP_PKEY_free(publicKey);
  }

  std::vector<std::uint8_t> bareSign() const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::vector<std::uint8_t> signature(80);
    std::size_t length = signature.size();
    if (EVP_DigestSignInit_ex(context, nullptr, "SHA256", nullptr, nullptr, privateKey, nullptr) != 1 ||
        EVP_DigestSign(context, signature.data(), &length, payload.data(), payload.size()) != 1)
      std::abort();
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return signature;
  }

  bool bareVerify() const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit_ex(context, nullptr, "SHA256", nullptr, nullptr, publicKey, nullptr) == 1 &&
        EVP_DigestVerify(context, derSignature.data(), derSignature.size(), payload.data(), payload.size()) ==
            1;
    EVP_MD_CTX_free(context);
    return ok;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void SignedSignalSigning(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(SignedSignal::signing(f.message, f.key));
}

void BareOpensslSign(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.bareSign());
}

void SignedSignalOpen(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto opened = f.envelope.open(f.expected, kNow);
    if (!opened) state.SkipWithError("envelope did not open");
    benchmark::DoNotOptimize(opened);
  }
}

void BareOpensslVerify(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.bareVerify()) state.SkipWithError("signature did not verify");
  }
}

// The machine these run on is shared, so separate benchmarks can land in calmer or busier moments. The
// paired runs alternate our operation and OpenSSL's bare one in short blocks and report each one's mean
// time and the ratio of their throughputs (bare time over ours: 1.0 means ours costs no more than bare).
template <typename Ours, typename Bare>
void runPaired(benchmark::State& state, const char* name, Ours ours, Bare bare) {
  constexpr int kBlock = 8;
  double oursSeconds = 0, bareSeconds = 0;
  std::int64_t blocks = 0;
  const auto seconds = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(ours());
    oursSeconds += seconds(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(bare());
    bareSeconds += seconds(start);
    ++blocks;
  }
  const double count = static_cast<double>(blocks * kBlock);
  state.counters[std::string(name) + "_us"] = oursSeconds / count * 1e6;
  state.counters["bare_us"] = bareSeconds / count * 1e6;
  state.counters["throughput_vs_bare"] = bareSeconds / oursSeconds;
}

void OpenVersusBareVerifyPaired(benchmark::State& state) {
  auto& f = fixture();
  runPaired(state, "open", [&] { return f.envelope.open(f.expected, kNow); }, [&] { return f.bareVerify(); });
}

void SigningVersusBareSignPaired(benchmark::State& state) {
  auto& f = fixture();
  runPaired(state, "signing", [&] { return SignedSignal::signing(f.message, f.key); },
            [&] { return f.bareSign(); });
}

BENCHMARK(SignedSignalSigning);
BENCHMARK(BareOpensslSign);
BENCHMARK(SignedSignalOpen);
BENCHMARK(BareOpensslVerify);
BENCHMARK(OpenVersusBareVerifyPaired);
BENCHMARK(SigningVersusBareSignPaired);

}  // namespace

BENCHMARK_MAIN();
