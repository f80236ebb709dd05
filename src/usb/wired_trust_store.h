#pragma once

#include "session/p256.h"
#include "session/trust_records.h"

#include <optional>
#include <string>
#include <vector>

namespace varnex::usb {

// Where wired approvals are kept: the remembered phones of this host, the host identity key that signs
// wired sessions, and the signed-in account's grants. Main thread only; every failure answers "none".
class WiredTrustStore {
 public:
  virtual ~WiredTrustStore() = default;
  [[nodiscard]] virtual std::vector<session::USBTrustedDevice> trustedUSBDevices(
      const std::string& hostID) = 0;
  // False when the phone could not be stored (the list of 32 is full, the keyring refused).
  [[nodiscard]] virtual bool rememberUSBDevice(const session::USBTrustedDevice& device,
                                               const std::string& hostID) = 0;
  [[nodiscard]] virtual std::optional<session::P256SigningKey> hostIdentityKey() = 0;
  // The id of the named (and signed-in) account's grant for this phone and keys.
  [[nodiscard]] virtual std::optional<std::string> accountGrant(
      const std::string& accountID, const std::string& hostID, const std::string& clientID,
      const std::string& clientPublicKey, const std::string& hostPublicKey, bool audio) = 0;
};

}  // namespace varnex::usb
