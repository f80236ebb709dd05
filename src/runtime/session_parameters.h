#pragma once

#include "session/adaptive_desktop_size.h"
#include "session/ice_records.h"
#include "session/remote_microphone_destination.h"
#include "session/usb_display_availability.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnex::runtime {

// What one live session is started with. A road that starts a session (the manual invitation, the
// account request, the cable) fills in what its request carried; the controller adds the desktop's
// own choices (audio, microphone); the session keeps the whole record as given.
struct SessionParameters {
  std::vector<session::IceServer> iceServers{};
  bool relayOnly = false;  // the controller always passes false
  bool directOnly = false;
  bool sharesDesktopAudio = false;
  std::optional<session::RemoteMicrophoneDestination> microphone{};
  bool trickle = false;                     // candidates one by one; the offer says so too
  std::set<std::string> tunnelAddresses{};  // tunnel addresses the caller prefers; empty: the session's own
  std::optional<session::AdaptiveDesktopSize> extendedDisplaySize{};  // a virtual extended display
  std::optional<session::USBDisplayAvailability> usbDisplay{};        // what the viewer said of its cable
  std::optional<std::uint16_t> offlineUSBPort{};  // present only for a session over the USB cable
  bool allowsCablePlayoutHint = false;
};

}  // namespace varnex::runtime
