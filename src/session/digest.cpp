/*
 * Wraps OpenSSL for one-shot SHA-256 digests, their lower-case hex form, a check for that form, an
 * incremental hasher and random bytes. Every hex digest comes out of hexLowercase, so
 * isLowercaseSha256Hex accepts it. Sha256Stream owns one digest context for its lifetime: call
 * update any number of times, then finishHex. Any OpenSSL failure aborts the process instead of
 * returning a value.
 */
#include "session/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace varnex::session {

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

Sha256 sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string hexLowercase(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    // High nibble first: byte 0xA7 gives 'a' then '7', so 32 digest bytes become 64 characters.
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

std::string sha256Hex(std::string_view text) { return hexLowercase(sha256(text)); }
std::string sha256Hex(std::span<const std::uint8_t> bytes) { return hexLowercase(sha256(bytes)); }

bool isLowercaseSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Sha256Stream::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
};

Sha256Stream::Sha256Stream() : state_(new State) {
  // Aborts here so that no object exists whose later update calls would work on an unusable
  // context.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256Stream::finishHex() {
  Sha256 digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) std::abort();
  // The context is reinitialised after finishing, so the same instance can hash a new stream
  // without being rebuilt.
  if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) std::abort();
  return hexLowercase(digest);
}

void fillRandomBytes(std::span<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // RAND_bytes takes an int count, which is why the span size is cast; an empty span has already
  // returned above.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
}

}  // namespace varnex::session
