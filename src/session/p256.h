#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

// ECDSA on P-256 with SHA-256, in the forms the signalling protocol uses: public keys as DER
// SubjectPublicKeyInfo and signatures as raw r||s (each half 32 bytes, big-endian, left-padded).
// OpenSSL does the cryptography; these types hold its keys and keep its conventions (DER signatures,
// its error queue) out of the callers' way. Keys are immutable once made, so one key may be used from
// several threads at once.
namespace varnex::session {

// An error reported by the platform's cryptography, passed on as its own: OpenSSL's packed code of the
// error it queued first, or 0 where it queued none (for example a well-formed key on another curve).
struct CryptoFailure {
  unsigned long code = 0;
  friend bool operator==(const CryptoFailure&, const CryptoFailure&) = default;
};

using P256RawSignature = std::array<std::uint8_t, 64>;  // r then s, 32 bytes each
using P256Scalar = std::array<std::uint8_t, 32>;

// A private signing key. Holding one is holding a secret: it is never logged, and its exported forms
// are the caller's to protect.
class P256SigningKey {
 public:
  [[nodiscard]] static std::expected<P256SigningKey, CryptoFailure> generate();
  // A PKCS#8 PrivateKeyInfo holding an EC key on P-256; the whole input must be the one structure.
  [[nodiscard]] static std::expected<P256SigningKey, CryptoFailure> fromPkcs8Der(
      std::span<const std::uint8_t> der);
  // The private scalar, big-endian; it must lie in 1 .. n-1.
  [[nodiscard]] static std::expected<P256SigningKey, CryptoFailure> fromRawScalar(const P256Scalar& scalar);

  P256SigningKey(const P256SigningKey& other);
  P256SigningKey& operator=(const P256SigningKey& other);
  P256SigningKey(P256SigningKey&& other) noexcept;
  P256SigningKey& operator=(P256SigningKey&& other) noexcept;
  ~P256SigningKey();

  [[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoFailure> toPkcs8Der() const;
  // The private scalar, big-endian and left-padded to 32 bytes: the form in which keys are stored.
  [[nodiscard]] std::expected<P256Scalar, CryptoFailure> rawScalar() const;
  // The public key as DER SubjectPublicKeyInfo (uncompressed point).
  [[nodiscard]] const std::vector<std::uint8_t>& publicKeyDer() const { return publicKeyDer_; }

  // ECDSA over the SHA-256 of `message`, with a fresh random nonce each time.
  [[nodiscard]] std::expected<P256RawSignature, CryptoFailure> sign(
      std::span<const std::uint8_t> message) const;

 private:
  struct SignContext;  // OpenSSL's signing context for this key, prepared once; shared by copies

  P256SigningKey(EVP_PKEY* key, std::vector<std::uint8_t> publicKeyDer);
  static std::expected<P256SigningKey, CryptoFailure> adopt(EVP_PKEY* key);

  EVP_PKEY* key_;
  std::vector<std::uint8_t> publicKeyDer_;
  std::shared_ptr<SignContext> signer_;
};

// A signature in the form the verifier takes: parsed from its raw 64 bytes.
class P256Signature {
 public:
  // Any 64 bytes make a signature; values of r or s outside 1 .. n-1 simply never verify.
  [[nodiscard]] static std::expected<P256Signature, CryptoFailure> fromRaw(
      std::span<const std::uint8_t, 64> raw);
  [[nodiscard]] std::span<const std::uint8_t> der() const { return {der_.data(), length_}; }

 private:
  // DER of SEQUENCE { INTEGER r, INTEGER s } is at most 2 + 2 * (2 + 33) bytes.
  std::array<std::uint8_t, 72> der_{};
  std::size_t length_ = 0;
};

class P256PublicKey {
 public:
  // A DER SubjectPublicKeyInfo of an EC key on P-256 (the point on the curve); the whole input must be
  // the one structure.
  [[nodiscard]] static std::expected<P256PublicKey, CryptoFailure> fromDer(std::span<const std::uint8_t> der);

  P256PublicKey(const P256PublicKey& other);
  P256PublicKey& operator=(const P256PublicKey& other);
  P256PublicKey(P256PublicKey&& other) noexcept;
  P256PublicKey& operator=(P256PublicKey&& other) noexcept;
  ~P256PublicKey();

  // True only for a valid signature of `message` by this key; any failure inside is a false.
  [[nodiscard]] bool verify(std::span<const std::uint8_t> message, const P256Signature& signature) const;

 private:
  explicit P256PublicKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

}  // namespace varnex::session
