#pragma once

#include "rtc/peer_connection.h"
#include "rtc/playout_delay_extension.h"
#include "session/playout_delay_sdp.h"

#include <expected>
#include <string>
#include <string_view>

namespace varnex::rtc {

// The WebRTC settings of a wired display session, which must touch no network but the loopback bridge,
// and the control of the playout-delay header extension.
//
// The send-side playout delay (10 to 80 ms) needs no start-up switch here: our header extension always
// asks for kHostPlayoutDelay wherever it is negotiated.
struct OfflineUSBWebRTC {
  static constexpr std::string_view playoutDelayURI = session::kPlayoutDelayURI;

  // Loopback only (the agent gathers on 127.0.0.1 and nothing else), no ICE servers, max-bundle, no TCP
  // candidates.
  static void configure(PeerConnectionConfiguration& configuration);

  // Sets the playout-delay entry of the transceiver's header extensions to send-only (`on`) or stopped,
  // leaving the others as they are; without such an entry nothing changes. A refusal is passed on.
  [[nodiscard]] static std::expected<void, RtcError> setPlayoutNegotiation(bool on,
                                                                           RtpTransceiver& transceiver);

  // The description without its playout-delay extension lines.
  [[nodiscard]] static std::string removePlayoutDelay(std::string_view sdp) {
    return session::removePlayoutDelay(sdp);
  }
};

}  // namespace varnex::rtc
