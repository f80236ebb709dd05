#include "session/p256.h"

#include "session/digest.h"  // Sha256

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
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

// SHA-256 fetched from the provider once: naming it on every call would look it up again each time,
// which costs a visible share of a signature or a verification.
const EVP_MD* sha256Method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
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

// Preparing OpenSSL's signing context (key import into the provider, digest set-up) costs about a
// quarter of a signature, so each key prepares it once. A context signs one message at a time: the lock
// serialises threads that sign with copies of one key.
struct P256SigningKey::SignContext {
  std::mutex lock;
  PkeyContext context;
};

P256SigningKey::P256SigningKey(EVP_PKEY* key, std::vector<std::uint8_t> publicKeyDer)
    : key_(key), publicKeyDer_(std::move(publicKeyDer)) {}

std::expected<P256SigningKey, CryptoFailure> P256SigningKey::adopt(EVP_PKEY* raw) {
  Pkey key(raw);
  if (!isP256(key.get())) return std::unexpected(takeFailure());
  auto publicKey = publicKeyDerOf(key.get());
  if (!publicKey) return std::unexpected(publicKey.error());
  auto signer = std::make_shared<SignContext>();
  signer->context.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!signer->context || EVP_PKEY_sign_init(signer->context.get()) != 1 || sha256Method() == nullptr ||
      EVP_PKEY_CTX_set_signature_md(signer->context.get(), sha256Method()) != 1)
    return std::unexpected(takeFailure());
  P256SigningKey made(key.release(), std::move(*publicKey));
  made.signer_ = std::move(signer);
  return made;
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
    : key_(other.key_), publicKeyDer_(other.publicKeyDer_), signer_(other.signer_) {
  EVP_PKEY_up_ref(key_);
}

P256SigningKey& P256SigningKey::operator=(const P256SigningKey& other) {
  if (this != &other) {
    EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
    publicKeyDer_ = other.publicKeyDer_;
    signer_ = other.signer_;
  }
  return *this;
}

P256SigningKey::P256SigningKey(P256SigningKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)),
      publicKeyDer_(std::move(other.publicKeyDer_)),
      signer_(std::move(other.signer_)) {}

P256SigningKey& P256SigningKey::operator=(P256SigningKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    publicKeyDer_ = std::move(other.publicKeyDer_);
    signer_ = std::move(other.signer_);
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

std::expected<P256Scalar, CryptoFailure> P256SigningKey::rawScalar() const {
  BIGNUM* secret = nullptr;
  if (EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_PRIV_KEY, &secret) != 1) return std::unexpected(takeFailure());
  const Bignum owned(secret);
  P256Scalar out{};
  if (BN_bn2binpad(owned.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(kScalarBytes))
    return std::unexpected(takeFailure());
  return out;
}

std::expected<P256RawSignature, CryptoFailure> P256SigningKey::sign(
    std::span<const std::uint8_t> message) const {
  if (key_ == nullptr || !signer_) return std::unexpected(CryptoFailure{});
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLength = 0;
  if (sha256Method() == nullptr ||
      EVP_Digest(message.data(), message.size(), digest.data(), &digestLength, sha256Method(), nullptr) != 1)
    return std::unexpected(takeFailure());
  std::array<unsigned char, 80> der{};
  std::size_t length = der.size();
  {
    const std::scoped_lock held(signer_->lock);
    if (EVP_PKEY_sign(signer_->context.get(), der.data(), &length, digest.data(), digestLength) != 1)
      return std::unexpected(takeFailure());
  }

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

namespace {

// Parsing a key through OpenSSL's decoder costs more than verifying a signature with it, and a receiver
// meets the same few keys again and again (one viewer's key for every message of a request). Parsed
// keys are kept by their exact DER bytes in a small table shared by all threads. A refused key is never
// kept, so its error is reported every time; a kept key is the one a fresh parse would give.
class ParsedKeyCache {
 public:
  ParsedKeyCache() = default;
  ParsedKeyCache(const ParsedKeyCache&) = delete;
  ParsedKeyCache& operator=(const ParsedKeyCache&) = delete;
  ~ParsedKeyCache() {
    for (auto& entry : entries_) EVP_PKEY_free(entry.key);
  }

  // A new reference to the key parsed from `der`, or nullptr.
  EVP_PKEY* find(std::span<const std::uint8_t> der) {
    const std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.key != nullptr && std::ranges::equal(entry.der, der)) {
        entry.lastUse = ++uses_;
        EVP_PKEY_up_ref(entry.key);
        return entry.key;
      }
    }
    return nullptr;
  }

  // Keeps a reference to `key` in place of the least recently used entry.
  void insert(std::span<const std::uint8_t> der, EVP_PKEY* key) {
    const std::lock_guard lock(mutex_);
    auto& slot = *std::ranges::min_element(entries_, {}, &Entry::lastUse);
    EVP_PKEY_up_ref(key);
    EVP_PKEY_free(slot.key);
    slot = Entry{{der.begin(), der.end()}, key, ++uses_};
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> der;
    EVP_PKEY* key = nullptr;
    std::uint64_t lastUse = 0;
  };
  std::mutex mutex_;
  std::array<Entry, 16> entries_{};
  std::uint64_t uses_ = 0;
};

ParsedKeyCache& parsedKeys() {
  static ParsedKeyCache cache;
  return cache;
}

}  // namespace

std::expected<P256PublicKey, CryptoFailure> P256PublicKey::fromDer(std::span<const std::uint8_t> der) {
  if (EVP_PKEY* known = parsedKeys().find(der)) return P256PublicKey(known);
  const unsigned char* cursor = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key) return std::unexpected(takeFailure());
  if (cursor != der.data() + der.size())
    return std::unexpected(CryptoFailure{});  // bytes after the structure
  if (!isP256(key.get())) return std::unexpected(takeFailure());
  parsedKeys().insert(der, key.get());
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

namespace {

// Setting up a verification context (finding the provider's ECDSA, handing it the key) costs a good
// share of a verification. Each thread keeps a few contexts ready, one per recently used key; a context
// holds a reference to its key, so a key is never freed under it. Contexts are never shared across
// threads.
class VerifierCache {
 public:
  VerifierCache() = default;
  VerifierCache(const VerifierCache&) = delete;
  VerifierCache& operator=(const VerifierCache&) = delete;
  ~VerifierCache() {
    for (auto& entry : entries_) EVP_PKEY_CTX_free(entry.context);
  }

  // A context ready to verify SHA-256 digests with `key`, or nullptr when OpenSSL refuses.
  EVP_PKEY_CTX* contextFor(EVP_PKEY* key) {
    for (auto& entry : entries_) {
      if (entry.key == key) return entry.context;
    }
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1)
      return nullptr;
    auto& slot = entries_[next_++ % entries_.size()];
    EVP_PKEY_CTX_free(slot.context);
    slot = Entry{key, context.release()};
    return slot.context;
  }

 private:
  struct Entry {
    EVP_PKEY* key = nullptr;  // identifies the context's key; the context holds the reference
    EVP_PKEY_CTX* context = nullptr;
  };
  std::array<Entry, 4> entries_{};
  std::size_t next_ = 0;
};

}  // namespace

bool P256PublicKey::verify(std::span<const std::uint8_t> message, const P256Signature& signature) const {
  thread_local VerifierCache verifiers;
  EVP_PKEY_CTX* context = verifiers.contextFor(key_);
  const EVP_MD* method = sha256Method();
  Sha256 digest{};
  unsigned int digestLength = 0;
  if (method == nullptr ||
      EVP_Digest(message.data(), message.size(), digest.data(), &digestLength, method, nullptr) != 1 ||
      digestLength != digest.size()) {
    ERR_clear_error();
    return false;
  }
  const auto der = signature.der();
  const bool valid = context != nullptr &&
                     EVP_PKEY_verify(context, der.data(), der.size(), digest.data(), digest.size()) == 1;
  ERR_clear_error();  // a refused signature queues errors that mean nothing to the next caller
  return valid;
}

}  // namespace varnex::session
