#pragma once

#include "session/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The ICE server and candidate records as they travel in signalling messages and control-plane replies.
namespace varnex::session {

// One STUN or TURN server. The credential is a secret: never log it.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const IceServer&, const IceServer&) = default;

  [[nodiscard]] Json toJson() const;
  // Structure only (keys and types); the limits are checked by the validity rules.
  [[nodiscard]] static std::optional<IceServer> fromJson(const Json& value);
};

// One ICE candidate line with the m-line it belongs to.
struct SignalCandidate {
  std::string sdp;                 // the attribute value, beginning "candidate:" (no leading "a=")
  std::optional<std::string> mid;  // media stream identification of the m-line
  std::int32_t line = 0;           // index of that m-line
  std::optional<bool> usbDisplay;  // set when the candidate belongs to the wired-display route

  friend bool operator==(const SignalCandidate&, const SignalCandidate&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<SignalCandidate> fromJson(const Json& value);
};

}  // namespace varnex::session
