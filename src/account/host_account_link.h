#pragma once

#include "account/account_error.h"
#include "account/link_failure.h"
#include "session/adaptive_desktop_size.h"
#include "session/ice_records.h"
#include "session/signal_connection.h"
#include "session/trust_records.h"
#include "session/usb_display_availability.h"

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnex::account {

template <class T>
using LinkResult = std::expected<T, LinkFailure>;
// How an asynchronous callback answers: exactly once, on the main thread, never inside the call itself.
template <class T>
using LinkCompletion = std::function<void(LinkResult<T>)>;

// What the link asks the controller to start a session with.
struct PrepareRequest {
  std::vector<session::IceServer> iceServers;
  bool trickle = false;
  bool directOnly = false;
  std::set<std::string> tunnelAddresses;  // this computer's tunnel addresses, when the viewer prefers them
  std::optional<session::AdaptiveDesktopSize> extendedDisplaySize;  // a virtual display fitted to the viewer
  std::optional<session::USBDisplayAvailability> usbDisplay;
  // The session reports each local candidate here (main thread); the link relays them to the viewer.
  std::function<void(const session::SignalCandidate&)> localCandidate;
};

// The code comparison the controller shows for a verified answer.
struct Verification {
  std::string code;        // four groups of four upper-case hexadecimal digits
  std::string deviceName;  // the viewer's name, "Device" when it gave none
  bool mayTrust = false;   // the device may be remembered
  std::string requestID;   // handed back to approve or finish with the user's decision
  bool extendedDisplay = false;
};

// The host's side of account connection requests: the request loop, reviews, approvals and trust.
// It never touches a session, a display or a window itself: the controller installs the callbacks
// below right after creating it, and every host-side effect goes through them. Main thread only.
// Created once at launch and kept for the life of the process.
class HostAccountLink {
 public:
  virtual ~HostAccountLink() = default;
  [[nodiscard]] virtual bool enabled() const = 0;
  // Turns connection requests on or off; the result comes back through onEnabled.
  virtual void setEnabled(bool enabled) = 0;
  // Reviews a pending request the user picked (never with stored trust, so the code is always shown).
  virtual void review(session::SignalConnection connection) = 0;
  // The user's decision on a verification: approve (remembering the device when `trust`) or finish.
  virtual void approve(std::string requestID, bool trust) = 0;
  // Ends the current connection; with a request identifier, only when that request is the current one.
  virtual void finish(std::optional<std::string> requestID = std::nullopt) = 0;
  // Refuses a pending request with a signed "end".
  virtual void decline(const session::SignalConnection& connection) = 0;
  // Deletes a stored trusted device of this account and computer, ending its connection first.
  [[nodiscard]] virtual std::expected<void, AccountError> revokeTrust(
      const session::TrustedDeviceGrant& grant) = 0;

  // --- reports
  std::function<void(const std::vector<session::SignalConnection>& requests)> onInbox;  // pending requests
  std::function<void(const std::string& text)> onStatus;  // a line for the main status label
  std::function<void(bool enabled)> onEnabled;            // requests are now on or off
  std::function<void(const Verification& verification)> onVerification;
  std::function<void(const std::string& reason)> onEnded;  // the current connection ended

  // --- questions
  std::function<bool()> canExtendDisplay = [] { return false; };
  std::function<session::TrustedAccess()> access;  // the access a new viewer would be given now
  std::function<bool()> allowsTrustedAccess = [] { return true; };
  std::function<bool()> trustedDevicesFollowHostSettings = [] { return false; };
  // This computer's tunnel addresses now, and whether a phone attached by cable has an address now; none
  // until the controller says.
  std::function<std::set<std::string>()> tunnelAddresses = [] { return std::set<std::string>{}; };
  std::function<bool()> usbInterfacePresent = [] { return false; };
  std::function<bool()> transportReady;  // the session's control channel is open
  std::function<bool()> desktopLocked = [] { return false; };

  // --- asynchronous work on the controller's side
  // Starts a session for the request and answers with its offer description.
  std::function<void(PrepareRequest request, LinkCompletion<std::string> done)> prepare;
  // Hands a viewer's candidate to the session.
  std::function<void(session::SignalCandidate candidate, LinkCompletion<void> done)> addCandidate;
  // Applies the verified answer and begins sharing; fails when sharing could not begin.
  std::function<void(std::string answer, LinkCompletion<void> done)> approvePeer;
};

}  // namespace varnex::account
