#pragma once

#include "runtime/live_session.h"
#include "runtime/session_parameters.h"
#include "session/ice_records.h"

#include <cstdint>
#include <functional>

namespace varnex::app {

// What a new live session is made with: the session's parameters, and the display its input injector
// drives.
struct SessionConfiguration : runtime::SessionParameters {
  std::uint32_t displayID = 0;
};

// What a caller of the session start passes: the manual invitation passes the defaults; the account
// and wired roads fill in what their request carried, and where the session's candidates go. The
// controller adds the desktop's own choices (audio, microphone).
struct SessionStartParameters : runtime::SessionParameters {
  std::function<void(const session::SignalCandidate&)> onCandidate;
};

// The runtime's session types, under the names the controller uses.
using runtime::LiveSession;
using runtime::MicrophoneOutput;
using runtime::OfferRequest;
using runtime::SessionCapture;

}  // namespace varnex::app
