/*
 * Adapts the account store's keyring queries to the wired trust interface. Each method first
 * checks that the store still exists and, if it is gone, answers as though nothing were trusted. A
 * failed store call collapses the same way, to an empty list, false or no value, so callers never
 * see the store's errors.
 */
#include "account/wired_trust.h"

namespace varnex::account {

std::vector<session::USBTrustedDevice> ServiceWiredTrust::trustedUSBDevices(const std::string& hostID) {
  if (!store_) return {};
  // A failed lookup reads as no trusted devices, the same answer as a host with none stored.
  return store_->usbTrustedDevices(hostID).value_or(std::vector<session::USBTrustedDevice>{});
}

bool ServiceWiredTrust::rememberUSBDevice(const session::USBTrustedDevice& device,
                                          const std::string& hostID) {
  // True only when the store exists and the write returned a value; an error from the store
  // becomes false.
  return store_ && store_->trustUSBDevice(device, hostID).has_value();
}

std::optional<session::P256SigningKey> ServiceWiredTrust::hostIdentityKey() {
  if (!store_) return std::nullopt;
  // The host's key is looked up under the name "host"; a lookup that yields no value and a missing
  // store both give no key.
  auto key = store_->identityKey("host");
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::optional<std::string> ServiceWiredTrust::accountGrant(const std::string& accountID,
                                                           const std::string& hostID,
                                                           const std::string& clientID,
                                                           const std::string& clientPublicKey,
                                                           const std::string& hostPublicKey, bool audio) {
  if (!store_) return std::nullopt;
  // The store takes the host's public key before the client's ID and key, unlike this method's own
  // parameter order.
  const auto grant =
      store_->findTrustedGrant(accountID, hostID, hostPublicKey, clientID, clientPublicKey, audio);
  // Two layers: the outer result is the lookup itself and the inner one whether a matching grant
  // exists; either being empty means no grant, and only the grant's id is handed back.
  if (!grant || !*grant) return std::nullopt;
  return (*grant)->id;
}

}  // namespace varnex::account
