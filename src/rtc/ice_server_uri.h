#pragma once

#include "session/ice_records.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// ICE server URLs ("stun:host:port", "turn:host:port?transport=udp", "turns:...") in the form webrtcbin
// takes ("stun://host:port", "turn://user:credential@host:port?transport=udp"). The user name and the
// credential are percent-encoded into the URI, so any character survives and none can change where the
// URI points; the result therefore holds the secret: log only `redacted`.
namespace varnex::rtc {

enum class IceUriScheme { stun, turn, turns };

struct WebrtcbinIceUri {
  IceUriScheme scheme = IceUriScheme::stun;
  std::string uri;       // secret for TURN: never log or show it
  std::string redacted;  // the same URI with the user information replaced by "***"
};

enum class IceUriFailure { unsupportedScheme, invalidHost, invalidPort, invalidTransport, missingCredential };

// One URL of `server`.
[[nodiscard]] std::expected<WebrtcbinIceUri, IceUriFailure> webrtcbinIceUri(std::string_view url,
                                                                            const session::IceServer& server);

// Every URL of every server that converts, in order; the others are skipped.
[[nodiscard]] std::vector<WebrtcbinIceUri> webrtcbinIceUris(const std::vector<session::IceServer>& servers);

// RFC 3986 percent-encoding of everything outside the unreserved set.
[[nodiscard]] std::string percentEncoded(std::string_view text);

}  // namespace varnex::rtc
