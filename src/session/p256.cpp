#include "session/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace varnex::session {
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using EcGroup = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

constexpr std::string_view kCurveName = "prime256v1";
constexpr std::size_t kScalarBytes = 32;

// Takes OpenSSL's first queued error and empties this thread's queue, so that a refused input leaves
// nothing behind for the next caller on the thread.
CryptoFailure takeFailure() {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  return CryptoFailure{code};
}

bool isP256(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char name[32] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof(name), &length) != 1) return false;
  return std::string_view(name, length) == kCurveName;
}

std::expected<std::vector<std::uint8_t>, CryptoFailure> publicKeyDerOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return std::unexpected(takeFailure());
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace

P256SigningKey::P256SigningKey(EVP_PKEY* key, std::vector<std::uint8_t> publicKeyDer)
    : key_(key), publicKeyDer_(std::move(publicKeyDer)) {}

std::expected<P256SigningKey, CryptoFailure> P256SigningKey::adopt(EVP_PKEY* raw) {
  Pkey key(raw);
  if (!isP256(key.get())) return std::unexpected(takeFailure());
  auto publicKey = publicKeyDerOf(key.get());
  if (!publicKey) return std::unexpected(publicKey.error());
  return P256SigningKey(key.release(), std::move(*publicKey));
}

std::expected<P256SigningKey, CryptoFailure> P256SigningKey::generate() {
  EVP_PKEY* key = EVP_EC_gen(kCurveName.data());
  if (key == nullptr) return std::unexpected(takeFailure());
  return adopt(key);
}

std::expected<P256SigningKey, CryptoFailure> P256SigningKey::fromPkcs8Der(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) return std::unexpected(takeFailure());
  if (cursor != der.data() + der.size())
    return std::unexpected(CryptoFailure{});  // bytes after the structure
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) return std::unexpected(takeFailure());
  return adopt(key);
}

std::expected<P256SigningKey, CryptoFailure> P256SigningKey::fromRawScalar(const P256Scalar& scalar) {
  EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnContext context(BN_CTX_new());
  Bignum secret(BN_secure_new());
  if (!group || !context || !secret) return std::unexpected(takeFailure());
  if (BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), secret.get()) == nullptr)
    return std::unexpected(takeFailure());
  if (BN_is_zero(secret.get()) || BN_cmp(secret.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return std::unexpected(CryptoFailure{});

  // OpenSSL does not derive the public point when a key is imported from its parts, so it is computed
  // here; without it the key could sign but not name itself.
  EcPoint point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_mul(group.get(), point.get(), secret.get(), nullptr, nullptr, context.get()) != 1)
    return std::unexpected(takeFailure());
  std::array<unsigned char, 65> encoded{};
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                         encoded.size(), context.get()) != encoded.size())
    return std::unexpected(takeFailure());

  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName.data(), 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                       encoded.size()) != 1)
    return std::unexpected(takeFailure());
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyContext context2(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context2 || EVP_PKEY_fromdata_init(context2.get()) != 1 ||
      EVP_PKEY_fromdata(context2.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return std::unexpected(takeFailure());
  return adopt(key);
}

P256SigningKey::P256SigningKey(const P256SigningKey& other)
    : key_(other.key_), publicKeyDer_(other.publicKeyDer_) {
  EVP_PKEY_up_ref(key_);
}

P256SigningKey& P256SigningKey::operator=(const P256SigningKey& other) {
  if (this != &other) {
    EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
    publicKeyDer_ = other.publicKeyDer_;
  }
  return *this;
}

P256SigningKey::P256SigningKey(P256SigningKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), publicKeyDer_(std::move(other.publicKeyDer_)) {}

P256SigningKey& P256SigningKey::operator=(P256SigningKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    publicKeyDer_ = std::move(other.publicKeyDer_);
  }
  return *this;
}

P256SigningKey::~P256SigningKey() { EVP_PKEY_free(key_); }

std::expected<std::vector<std::uint8_t>, CryptoFailure> P256SigningKey::toPkcs8Der() const {
  Pkcs8 info(EVP_PKEY2PKCS8(key_));
  if (!info) return std::unexpected(takeFailure());
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) return std::unexpected(takeFailure());
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return out;
}

std::expected<P256RawSignature, CryptoFailure> P256SigningKey::sign(
    std::span<const std::uint8_t> message) const {
  MdContext context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key_, nullptr) != 1)
    return std::unexpected(takeFailure());
  std::array<unsigned char, 80> der{};
  std::size_t length = der.size();
  if (EVP_DigestSign(context.get(), der.data(), &length, message.data(), message.size()) != 1)
    return std::unexpected(takeFailure());

  const unsigned char* cursor = der.data();
  EcdsaSig parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
  if (!parsed) return std::unexpected(takeFailure());
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(parsed.get(), &r, &s);
  // Each half is written at its full width: a value with leading zero bytes keeps them, so the raw form
  // is always 64 bytes.
  P256RawSignature raw{};
  if (BN_bn2binpad(r, raw.data(), kScalarBytes) != kScalarBytes ||
      BN_bn2binpad(s, raw.data() + kScalarBytes, kScalarBytes) != kScalarBytes)
    return std::unexpected(takeFailure());
  return raw;
}

std::expected<P256Signature, CryptoFailure> P256Signature::fromRaw(std::span<const std::uint8_t, 64> raw) {
  EcdsaSig parsed(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), kScalarBytes, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + kScalarBytes, kScalarBytes, nullptr);
  if (!parsed || r == nullptr || s == nullptr || ECDSA_SIG_set0(parsed.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::unexpected(takeFailure());
  }
  P256Signature signature;
  if (i2d_ECDSA_SIG(parsed.get(), nullptr) > static_cast<int>(signature.der_.size()))
    return std::unexpected(CryptoFailure{});
  unsigned char* cursor = signature.der_.data();
  const int length = i2d_ECDSA_SIG(parsed.get(), &cursor);
  if (length <= 0) return std::unexpected(takeFailure());
  signature.length_ = static_cast<std::size_t>(length);
  return signature;
}

std::expected<P256PublicKey, CryptoFailure> P256PublicKey::fromDer(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key) return std::unexpected(takeFailure());
  if (cursor != der.data() + der.size())
    return std::unexpected(CryptoFailure{});  // bytes after the structure
  if (!isP256(key.get())) return std::unexpected(takeFailure());
  return P256PublicKey(key.release());
}

P256PublicKey::P256PublicKey(const P256PublicKey& other) : key_(other.key_) { EVP_PKEY_up_ref(key_); }

P256PublicKey& P256PublicKey::operator=(const P256PublicKey& other) {
  if (this != &other) {
    EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
  }
  return *this;
}

P256PublicKey::P256PublicKey(P256PublicKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

P256PublicKey& P256PublicKey::operator=(P256PublicKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

P256PublicKey::~P256PublicKey() { EVP_PKEY_free(key_); }

bool P256PublicKey::verify(std::span<const std::uint8_t> message, const P256Signature& signature) const {
  MdContext context(EVP_MD_CTX_new());
  const auto der = signature.der();
  const bool valid =
      context &&
      EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key_, nullptr) == 1 &&
      EVP_DigestVerify(context.get(), der.data(), der.size(), message.data(), message.size()) == 1;
  ERR_clear_error();  // a refused signature queues errors that mean nothing to the next caller
  return valid;
}

}  // namespace varnex::session
