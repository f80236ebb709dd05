/*
 * Declares the wired trust store backed by the account store's keyring items, holding nothing but
 * a guarded pointer to that store and answering every query through it.
 */
#pragma once

#include "account/service_account_store.h"
#include "usb/wired_trust_store.h"

#include <QPointer>

namespace varnex::account {

// The wired approvals kept by the account store (its keyring items), for the wired request road.
class ServiceWiredTrust final : public usb::WiredTrustStore {
 public:
  explicit ServiceWiredTrust(ServiceAccountStore& store) : store_(&store) {}

  std::vector<session::USBTrustedDevice> trustedUSBDevices(const std::string& hostID) override;
  bool rememberUSBDevice(const session::USBTrustedDevice& device, const std::string& hostID) override;
  std::optional<session::P256SigningKey> hostIdentityKey() override;
  std::optional<std::string> accountGrant(const std::string& accountID, const std::string& hostID,
                                          const std::string& clientID, const std::string& clientPublicKey,
                                          const std::string& hostPublicKey, bool audio) override;

 private:
  // A QPointer, so it turns null when the store is destroyed; every method checks it before use,
  // which lets this object outlive the store.
  QPointer<ServiceAccountStore> store_;
};

}  // namespace varnex::account
