/*
 * Exercises the P-256 wrappers. A signing key is generated, serialised as PKCS#8 or built from a
 * raw scalar, and its raw signatures must verify only through the matching public key parsed from
 * DER. The verifies helper runs the whole chain (parse the public key, convert the raw signature,
 * verify), so each assertion covers all three steps. The last test drives 40 keys from three
 * threads at once to check that reused parsed keys and verification contexts never answer for the
 * wrong key.
 */
#include "session/p256.h"

#include "support/signal_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace varnex::session {
namespace {

// Views the text as bytes without copying, so the span is only usable while the text lives.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A failure while parsing the key or converting the signature also yields false, so false alone
// does not tell which step failed.
bool verifies(const P256SigningKey& key, std::string_view message, const P256RawSignature& raw) {
  const auto publicKey = P256PublicKey::fromDer(key.publicKeyDer());
  const auto signature = P256Signature::fromRaw(raw);
  return publicKey && signature && publicKey->verify(bytesOf(message), *signature);
}

// Reads two hex digits per byte, in the order they are written. A string shorter than twice the
// scalar size makes substr or stoi throw.
P256Scalar scalarOf(std::string_view hex) {
  P256Scalar scalar{};
  for (std::size_t i = 0; i < scalar.size(); ++i)
    scalar[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return scalar;
}

TEST(P256SigningKey, SignsWhatItsPublicKeyVerifies) {
  const auto key = P256SigningKey::generate();
  ASSERT_TRUE(key.has_value());
  const auto raw = key->sign(bytesOf("message"));
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(verifies(*key, "message", *raw));
  EXPECT_FALSE(verifies(*key, "messagf", *raw));
  auto flipped = *raw;
  // Flipping one bit of the signature at byte 40 must be enough to stop verification.
  flipped[40] ^= 0x01;
  EXPECT_FALSE(verifies(*key, "message", flipped));
  // A signature made by one key must not verify under a freshly generated different key.
  EXPECT_FALSE(verifies(*P256SigningKey::generate(), "message", *raw));
  // The public key is an uncompressed P-256 SubjectPublicKeyInfo: 26 bytes of header and 65 of point.
  EXPECT_EQ(key->publicKeyDer().size(), 91u);
}

TEST(P256SigningKey, Pkcs8RoundTripKeepsTheKey) {
  const auto key = testing_support::fixedKey(9);
  const auto der = key.toPkcs8Der();
  ASSERT_TRUE(der.has_value());
  const auto again = P256SigningKey::fromPkcs8Der(*der);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->publicKeyDer(), key.publicKeyDer());
  // The restored key must sign in a way the original key's public half accepts.
  EXPECT_TRUE(verifies(key, "x", *again->sign(bytesOf("x"))));

  // fromPkcs8Der must consume exactly the whole buffer. One extra byte, one byte short, or empty
  // input all fail.
  auto trailing = *der;
  trailing.push_back(0);
  EXPECT_FALSE(P256SigningKey::fromPkcs8Der(trailing).has_value());
  EXPECT_FALSE(P256SigningKey::fromPkcs8Der(std::span(der->data(), der->size() - 1)).has_value());
  EXPECT_FALSE(P256SigningKey::fromPkcs8Der({}).has_value());
}

TEST(P256SigningKey, RefusesKeysOfOtherCurvesAndScalarsOutOfRange) {
  // A secp384r1 key in valid PKCS#8 form is refused, so the parser checks the curve and not just
  // the encoding. The OpenSSL objects are freed here in reverse order of creation.
  EVP_PKEY* other = EVP_EC_gen("secp384r1");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(other);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  EXPECT_FALSE(
      P256SigningKey::fromPkcs8Der(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length))));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(other);

  // kOrder is named as the curve's group order. Zero and the order itself are refused, while the
  // order minus one is accepted and still signs.
  constexpr std::string_view kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  constexpr std::string_view kOrderMinusOne =
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  EXPECT_FALSE(P256SigningKey::fromRawScalar(P256Scalar{}).has_value());
  EXPECT_FALSE(P256SigningKey::fromRawScalar(scalarOf(kOrder)).has_value());
  const auto largest = P256SigningKey::fromRawScalar(scalarOf(kOrderMinusOne));
  ASSERT_TRUE(largest.has_value());
  EXPECT_TRUE(verifies(*largest, "edge", *largest->sign(bytesOf("edge"))));
}

TEST(P256SigningKey, CopiesShareTheKey) {
  const auto key = testing_support::fixedKey(3);
  // The key is copied and then moved from the copy. The moved-to key must still sign for the
  // original public key.
  P256SigningKey copy = key;
  P256SigningKey moved = std::move(copy);
  EXPECT_EQ(moved.publicKeyDer(), key.publicKeyDer());
  EXPECT_TRUE(verifies(key, "m", *moved.sign(bytesOf("m"))));
}

// Parsed keys and verification contexts are kept for reuse; with more keys than either table holds,
// used from several threads at once, every verification must still answer for its own key only.
TEST(P256PublicKey, VerifiesRightAcrossManyKeysAndThreads) {
  struct Signed {
    std::vector<std::uint8_t> publicKeyDer;
    P256RawSignature signature;
  };
  std::vector<Signed> keys;
  // Forty distinct fixed keys all sign the same message, so only the key decides whether a
  // signature verifies.
  for (std::uint8_t seed = 1; seed <= 40; ++seed) {
    const auto key = testing_support::fixedKey(seed);
    keys.push_back({key.publicKeyDer(), *key.sign(bytesOf("shared message"))});
  }
  std::atomic<int> wrong{0};
  const auto work = [&](std::size_t offset) {
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // Workers start at offsets 0, 7 and 14 and so reach the same keys in different orders.
        // Each key must accept its own signature and refuse its neighbour's.
        const auto& own = keys[(i + offset) % keys.size()];
        const auto& other = keys[(i + offset + 1) % keys.size()];
        const auto publicKey = P256PublicKey::fromDer(own.publicKeyDer);
        // Any of the three failures counts once, and the counter is atomic because all threads add
        // to it.
        if (!publicKey ||
            !publicKey->verify(bytesOf("shared message"), *P256Signature::fromRaw(own.signature)) ||
            publicKey->verify(bytesOf("shared message"), *P256Signature::fromRaw(other.signature)))
          ++wrong;
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 3; ++t) threads.emplace_back(work, t * 7);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace varnex::session
