#pragma once

#include "session/adaptive_desktop_size.h"
#include "session/display_geometry.h"
#include "session/ice_records.h"
#include "session/protocol_failure.h"
#include "session/remote_microphone_destination.h"
#include "session/shareable_display.h"
#include "session/stream_resolution.h"
#include "session/usb_display_availability.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnex::app {

// What a new live session is made with: the display its input injector drives and the session's own
// options, as the controller hands them on.
struct SessionConfiguration {
  std::uint32_t displayID = 0;  // the injector's display
  std::vector<session::IceServer> iceServers;
  bool relayOnly = false;  // the controller always passes false
  bool directOnly = false;
  bool sharesDesktopAudio = false;
  std::optional<session::RemoteMicrophoneDestination> microphone;
  bool trickle = false;
  std::set<std::string> tunnelAddresses;
  std::optional<session::AdaptiveDesktopSize> extendedDisplaySize;
  std::optional<session::USBDisplayAvailability> usbDisplay;
  std::optional<std::uint16_t> offlineUSBPort;
  bool allowsCablePlayoutHint = false;
};

// What a caller of the session start passes: the manual invitation passes the defaults; the account
// and wired roads fill in what their request carried.
struct SessionStartParameters {
  std::vector<session::IceServer> iceServers;
  bool trickle = false;  // candidates one by one; also passed to the offer
  bool directOnly = false;
  std::set<std::string> tunnelAddresses;                            // empty: the session finds its own
  std::optional<session::AdaptiveDesktopSize> extendedDisplaySize;  // a virtual extended display instead
  std::optional<session::USBDisplayAvailability> usbDisplay;
  std::optional<std::uint16_t> offlineUSBPort;  // only for a session over the cable
  bool allowsCablePlayoutHint = false;
  std::function<void(const session::SignalCandidate&)> onCandidate;
};

// What the offer announces.
struct OfferRequest {
  std::string hostID;
  std::string name;  // at most 64 characters
  session::DisplayGeometry geometry;
  bool control = false;
  bool trickle = false;
};

// The controller's view of one live session with a viewer. Main thread only. A session is made not
// closed and without callbacks; `close` ends it once and then reports through `onClose`.
class LiveSession {
 public:
  virtual ~LiveSession() = default;

  [[nodiscard]] virtual bool closed() const = 0;
  // Ends the session with the reason shown to the user and the viewer; a second call does nothing.
  virtual void close(const std::string& reason) = 0;

  [[nodiscard]] virtual std::optional<session::AdaptiveDesktopSize> extendedDisplaySize() const = 0;
  [[nodiscard]] virtual std::optional<session::DisplayGeometry> activeGeometry() const = 0;

  virtual void setCaptureResolution(session::StreamResolution resolution) = 0;
  virtual void setUsageAccountID(std::string accountID) = 0;

  // Open the file-receiving and clipboard channels; both only before the offer.
  [[nodiscard]] virtual std::expected<void, session::ProtocolFailure> enableFileReceiving(
      const std::string& folder) = 0;
  [[nodiscard]] virtual std::expected<void, session::ProtocolFailure> enableClipboard() = 0;

  using OfferResult = std::expected<std::string, session::ProtocolFailure>;
  // Makes the offer; `done` runs later on the main thread with the offer text or the reason it failed.
  virtual void makeOffer(const OfferRequest& request, std::function<void(OfferResult)> done) = 0;

  // Publishes the displays a viewer may switch to; the session ignores an empty list, one of more than
  // 16, an invalid entry or an active identifier outside the list.
  virtual void setShareableDisplays(std::vector<session::ShareableDisplay> displays,
                                    const std::string& activeIdentifier,
                                    session::DisplayGeometry geometry) = 0;
  virtual void sendDisplayList() = 0;

  std::function<void(const session::SignalCandidate&)> onCandidate;
  std::function<bool()> extendedDisplayAvailable;  // provider: may a virtual extended display be made now
};

}  // namespace varnex::app
