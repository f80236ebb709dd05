// Identity keys and signing of the account store.
#include "account/service_account_store.h"

#include "session/base64.h"
#include "session/identifier.h"

#include <QString>

namespace varnex::account {
namespace {

// For example, the role "host" gives the item "host-identity".
std::string identityItem(std::string_view role) { return std::string(role) + "-identity"; }

AccountError damagedIdentity(std::string item, std::string fault) {
  AccountError error = AccountError::of(AccountErrorKind::damagedIdentity);
  error.item = std::move(item);
  error.detail = std::move(fault);
  return error;
}

}  // namespace

std::expected<session::P256SigningKey, AccountError> ServiceAccountStore::identityKey(std::string_view role) {
  const std::string item = identityItem(role);
  // A failed read is passed on. An empty result means no key is stored yet, and one is generated
  // below.
  auto stored = readItem(item);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    // A damaged item is never replaced: that would silently change this computer's identity.
    const auto& bytes = **stored;
    session::P256Scalar scalar{};
    // Any length other than the scalar's is reported as damaged, naming the item and the fault.
    if (bytes.size() != scalar.size())
      return std::unexpected(damagedIdentity(item, "it is not a 32-byte key"));
    std::ranges::copy(bytes, scalar.begin());
    auto key = session::P256SigningKey::fromRawScalar(scalar);
    if (!key) return std::unexpected(damagedIdentity(item, "it is not a valid P-256 key"));
    return std::move(*key);
  }
  // First use of a role: the new key is stored before it is returned, so later calls read the same
  // key.
  auto key = session::P256SigningKey::generate();
  if (!key) return std::unexpected(AccountError::of(AccountErrorKind::storage));
  auto scalar = key->rawScalar();
  if (!scalar) return std::unexpected(AccountError::of(AccountErrorKind::storage));
  // If the key cannot be stored, it is not used either.
  if (auto written = writeItem(*scalar, item); !written) return std::unexpected(written.error());
  return std::move(*key);
}

std::expected<std::string, AccountError> ServiceAccountStore::identityPublicKey(std::string_view role) {
  auto key = identityKey(role);
  if (!key) return std::unexpected(key.error());
  // The public key in DER form, as base64 text.
  return session::base64Encode(key->publicKeyDer());
}

std::expected<void, AccountError> ServiceAccountStore::resetIdentity(std::string_view role) {
  // After removal, the next `identityKey` call for this role generates a new key.
  return removeItem(identityItem(role));
}

std::expected<std::string, AccountError> ServiceAccountStore::clientID() {
  auto stored = readItem(kClientIDItem);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    const std::string text((*stored)->begin(), (*stored)->end());
    // Stored text that is not identifier text is replaced by a fresh identifier, unlike a damaged
    // identity key.
    if (session::isIdentifierText(text)) return text;
  }
  std::string fresh = session::makeLowercaseUUID();
  if (auto written = writeItem(std::span(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()),
                               kClientIDItem);
      !written)
    return std::unexpected(written.error());
  return fresh;
}

std::expected<session::SignedSignal, AccountError> ServiceAccountStore::sign(
    const session::SignalMessage& message) {
  if (!user_) return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  // The message must carry the signed-in user's id in lower case, so an id in another case is
  // rejected.
  if (message.accountID != QString::fromStdString(user_->id).toLower().toStdString())
    return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  // The message's actor picks which role's identity key signs it.
  auto key = identityKey(message.actor);
  if (!key) return std::unexpected(key.error());
  auto signedSignal = session::SignedSignal::signing(message, *key);
  if (!signedSignal) return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  return std::move(*signedSignal);
}

}  // namespace varnex::account
