#pragma once

#include "app/settings_screens.h"
#include "session/trust_records.h"

#include <string_view>
#include <vector>

namespace varnex::app {

// The stored trust lists the trusted-devices window shows: the signed-in account's grants for this
// host and the host's USB approvals. Main thread only.
class TrustLists {
 public:
  virtual ~TrustLists() = default;
  [[nodiscard]] virtual TrustResult<std::vector<session::TrustedDeviceGrant>> trustedDevices(
      std::string_view hostID) = 0;
  [[nodiscard]] virtual TrustResult<std::vector<session::USBTrustedDevice>> usbTrustedDevices(
      std::string_view hostID) = 0;
  [[nodiscard]] virtual TrustResult<void> removeUSBTrustedDevice(std::string_view deviceID,
                                                                 std::string_view hostID) = 0;
};

}  // namespace varnex::app
