#pragma once

#include "session/adaptive_desktop_size.h"
#include "session/clock.h"
#include "session/p256.h"
#include "session/protocol_failure.h"
#include "session/trust_records.h"
#include "usb/cable_display_pipe.h"

#include <qcoro/qcorotask.h>

#include <QLoggingCategory>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(cableDisplayLog)

// The road of one wired request over a cable pipe: the phone's signed request, a session that extends
// the desktop with a virtual display, the signed offer, the signed answer, the owner's approval (or a
// remembered phone), the signed approval and the controller's approval road. Every message is signed
// and checked with the wired invitation; no account service is involved.
namespace varnex::usb {

// What the road needs of the application controller. Main thread only; the road holds it weakly and
// ends (stopping its pipe) once it is gone.
class WiredRequestHost {
 public:
  virtual ~WiredRequestHost() = default;
  [[nodiscard]] virtual std::string hostID() const = 0;
  // The controller's current pipe is `pipe`.
  [[nodiscard]] virtual bool holdsPipe(const CableDisplayPipe& pipe) const = 0;
  // A live session exists and is not closed.
  [[nodiscard]] virtual bool hasLiveSession() const = 0;
  [[nodiscard]] virtual bool extendedDisplayAvailable() const = 0;
  // The stored host identity key for wired sessions, when one is available.
  [[nodiscard]] virtual std::optional<session::P256SigningKey> savedHostIdentity() = 0;
  // Starts the wired session (extended display of `size`, media through the loopback bridge on `port`,
  // trickle off) and answers with its offer text.
  [[nodiscard]] virtual QCoro::Task<std::expected<std::string, session::ProtocolFailure>> startWiredSession(
      session::AdaptiveDesktopSize size, std::uint16_t port, bool datagramPath) = 0;
  // The remembered phones of this host (none on any failure).
  [[nodiscard]] virtual std::vector<session::USBTrustedDevice> trustedUSBDevices() = 0;
  // "Allow connection requests" is ticked.
  [[nodiscard]] virtual bool acceptsConnectionRequests() const = 0;
  // The id of a signed-in account's grant for this phone (none on any failure).
  [[nodiscard]] virtual std::optional<std::string> accountGrant(const std::string& accountID,
                                                                const std::string& clientID,
                                                                const std::string& clientPublicKey,
                                                                const std::string& hostPublicKey,
                                                                bool audio) = 0;
  // Shows the USB approval alert: none when rejected (or the alert was busy or ended by the program),
  // false to approve, true to approve and remember the phone.
  [[nodiscard]] virtual QCoro::Task<std::optional<bool>> reviewOfflineUSB(std::string code,
                                                                          bool canRemember) = 0;
  // Stores a remembered phone; false when it could not be stored (for example the list is full).
  [[nodiscard]] virtual bool rememberUSBDevice(const session::USBTrustedDevice& device) = 0;
  // The grant that approved the current wired session (cleared when its pipe closes).
  virtual void setOfflineUSBGrant(std::optional<std::string> grantID) = 0;
  // Remembering the phone failed: the owner is told (the session goes on for this time only).
  virtual void wiredApprovalNotRemembered() = 0;
  // The controller's approval road with the viewer's answer text; true once sharing began.
  [[nodiscard]] virtual QCoro::Task<bool> completeApproval(std::string answer) = 0;
};

struct WiredRequestLimits {
  static constexpr double kRoadSeconds = 90;        // the whole road, approval included
  static constexpr double kFirstSignalSeconds = 5;  // from the loopback port to the request
  static constexpr int kBusyRounds = 20;            // waits for a running session to end
  static constexpr double kBusyRoundSeconds = 0.1;
  static constexpr std::size_t kMaxClientNameBytes = 128;
};

// The name a remembered phone is stored under: the request's clientName when it is 1 to 128 bytes
// without control or format characters, else "iPhone".
[[nodiscard]] std::string rememberedPhoneName(const std::optional<std::string>& clientName);

// Runs one wired request on `pipe` to its end. Any refusal stops the pipe; the phone sees its cable
// connection close. On success the pipe stays open and carries the session.
QCoro::Task<> runWiredRequest(std::shared_ptr<CableDisplayPipe> pipe, std::weak_ptr<WiredRequestHost> host,
                              session::Clock& clock);

}  // namespace varnex::usb
