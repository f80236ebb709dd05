#pragma once

#include "runtime/input_sink.h"
#include "session/clock.h"
#include "session/input_authority.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What the session's input channels (control and performance) share of their live session.
namespace varnex::runtime {

// The sentences with which the control channel ends a session.
namespace control_status {
inline constexpr std::string_view kInvalidControlMessage = "The browser sent an invalid control message.";
inline constexpr std::string_view kAuthorityChanged = "Control authority or display changed. Pair again.";
}  // namespace control_status

// The session's state that decides whether the viewer's input may act, at one moment. The channels read
// it afresh for every message and before every replayed scroll step: a display switch, a network
// interruption or the close may come between any two of them.
struct InputConditions {
  bool closed = false;
  bool approved = false;
  bool transportInterrupted = false;
  bool displaySwitching = false;
  // The desktop's own user is choosing a file for the viewer; the viewer's keys must not reach that
  // dialog.
  bool choosingLocalFile = false;
  bool controlChannelOpen = false;
  // The geometry revision the text focus rectangles refer to: the active display geometry's, else the
  // offer's. Absent while the session has no offer.
  std::optional<std::int64_t> displayRevision;
};

// The session as its input channels see it. The session owns the channels and everything referenced
// here, so the references outlive the channels. Main thread only.
struct ChannelSession {
  std::string id;                                     // the session identifier, lowercase
  session::Clock& timers;                               // the session's uptime clock and timers
  InputSink& sink;                                    // where accepted input goes
  std::optional<session::InputAuthority>& authority;  // the lease; the session creates and replaces it
  std::function<InputConditions()> conditions;

  [[nodiscard]] InputConditions state() const { return conditions ? conditions() : InputConditions{}; }
};

}  // namespace varnex::runtime
