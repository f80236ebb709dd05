#pragma once

#include "session/json.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The ICE server and candidate records as they travel in signalling messages and control-plane replies,
// with the checks every received server and candidate must pass and the small tests on candidate lines
// that the relay gate, the route accounting and the session use.
namespace varnex::session {

// The public STUN server used when a server list carries no STUN URL. This is the default value of a
// setting: callers pass the configured host name, and this one only when nothing is configured.
inline constexpr std::string_view kDefaultStunHost = "stun.cloudflare.com";

// Limits on servers from the control plane.
inline constexpr std::size_t kMaxIceServerUrls = 8;
inline constexpr std::size_t kMaxIceUrlBytes = 512;
inline constexpr std::size_t kMaxIceCredentialBytes = 256;  // user name and credential each
inline constexpr std::size_t kMaxSanitizedIceServers = 8;

// One STUN or TURN server. The credential is a secret: never log it.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const IceServer&, const IceServer&) = default;

  [[nodiscard]] Json toJson() const;
  // Structure only (keys and types); the limits are checked by `isValid`.
  [[nodiscard]] static std::optional<IceServer> fromJson(const Json& value);

  // 1 to 8 URLs, each at most 512 bytes, scheme "stun:", "turn:" or "turns:" exactly as written, no line
  // feed and no space; user name and credential at most 256 bytes when present.
  [[nodiscard]] bool isValid() const;

  // The default entry: "stun:<host>:3478" alone. A configured host name that does not make a valid URL
  // falls back to kDefaultStunHost, so that the default entry is always usable.
  [[nodiscard]] static IceServer defaultServer(std::string_view stunHost = kDefaultStunHost);

  // The STUN-only list: the "stun:" URLs of the valid servers, first occurrence of each, at most 8, each
  // as its own server without credentials; the default entry when none is left. Never empty.
  [[nodiscard]] static std::vector<IceServer> sanitizedList(const std::vector<IceServer>& servers,
                                                            std::string_view stunHost = kDefaultStunHost);

  // The list the peer connection is built with. Direct only: `sanitizedList`, so that no relay server is
  // ever reached. Otherwise the valid servers unchanged (TURN credentials included), with the default
  // entry appended when none of their URLs is a "stun:" URL.
  [[nodiscard]] static std::vector<IceServer> sanitized(const std::vector<IceServer>& servers,
                                                        bool directOnly,
                                                        std::string_view stunHost = kDefaultStunHost);
};

enum class IpAddressFamily { ipv4, ipv6 };

// Limits on candidates from a peer.
inline constexpr std::size_t kMaxCandidateSdpBytes = 2048;
inline constexpr std::size_t kMaxCandidateMidBytes = 64;
inline constexpr std::int32_t kMaxCandidateLine = 16;

// One ICE candidate line with the m-line it belongs to.
struct SignalCandidate {
  std::string sdp;                 // the attribute value, beginning "candidate:" (no leading "a=")
  std::optional<std::string> mid;  // media stream identification of the m-line
  std::int32_t line = 0;           // index of that m-line
  std::optional<bool> usbDisplay;  // set when the candidate belongs to the wired-display route

  friend bool operator==(const SignalCandidate&, const SignalCandidate&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<SignalCandidate> fromJson(const Json& value);

  // `sdp` begins "candidate:" (case as written), at most 2048 bytes, no CR or LF byte; `line` 0 to 16;
  // `mid` at most 64 bytes when present.
  [[nodiscard]] bool isValid() const;

  // Pieces of a candidate line split at Unicode white space, runs counting as one separator. Piece 4 is
  // the address, piece 6 the keyword "typ" and piece 7 the candidate type.
  [[nodiscard]] static std::vector<std::string_view> splitLine(std::string_view text);

  // "typ relay" in pieces 6 and 7 of at least 8.
  [[nodiscard]] bool isRelay() const { return isRelayLine(sdp); }
  [[nodiscard]] static bool isRelayLine(std::string_view text);

  // "typ host" in pieces 6 and 7 of at least 8, and the normalised address (piece 4) in `addresses`.
  [[nodiscard]] static bool isHostCandidate(std::string_view text, const std::set<std::string>& addresses);

  // The description without its relay candidate lines and "a=end-of-candidates" lines, every other
  // line kept in order with the description's own line separator (CRLF when it has one anywhere).
  [[nodiscard]] static std::string strippingRelayCandidates(std::string_view description);

  // IPv4 for a dotted IPv4 address, IPv6 for an IPv6 address (a "%zone" suffix allowed), else nullopt.
  [[nodiscard]] static std::optional<IpAddressFamily> addressFamily(
      const std::optional<std::string>& address);
};

// The line separator of a session description ("\r\n" when the text holds one anywhere, else "\n") and
// the text split at it, empty lines kept. Shared by the description filters.
[[nodiscard]] std::string_view descriptionLineSeparator(std::string_view description);
[[nodiscard]] std::vector<std::string_view> splitDescription(std::string_view description,
                                                             std::string_view separator);

}  // namespace varnex::session
