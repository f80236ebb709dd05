#pragma once

#include "session/ice_records.h"
#include "session/protocol_failure.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The wired-display route of a live session: which of the viewer's candidates lie on the USB cable, and
// the priority rewrite that puts the host's own cable candidates first. Plain values, no system calls.
namespace varnex::session {

struct USBDisplayRoute {
  static constexpr std::size_t kMaxRemoteEndpoints = 128;
  // The highest priority a host candidate can have (type preference 126, local preference 65535), less
  // the component, per RFC 8445.
  static constexpr std::uint32_t kTopHostPriority = 0x7EFFFF00;

  struct Endpoint {
    std::string address;  // canonical numeric text, never a zone
    std::uint16_t port = 0;
    friend auto operator<=>(const Endpoint&, const Endpoint&) = default;

    // A UDP host candidate line with a non-zero port: its normalised address and port.
    [[nodiscard]] static std::optional<Endpoint> parse(std::string_view candidateLine);
  };

  std::set<Endpoint> remoteEndpoints;  // the viewer's cable candidates seen so far, at most 128

  friend bool operator==(const USBDisplayRoute&, const USBDisplayRoute&) = default;

  // Records a viewer candidate marked for the USB display whose line gives an endpoint, until 128 are
  // stored.
  void addRemoteCandidate(const SignalCandidate& candidate);

  // True when the local address (normalised) is one of `localAddresses` and the remote address
  // (normalised) with the port is one of the recorded endpoints; false when anything is absent or does
  // not parse.
  [[nodiscard]] bool allowsCandidate(const std::optional<std::string>& localAddress,
                                     const std::optional<std::string>& remoteAddress,
                                     std::optional<std::uint16_t> remotePort,
                                     const std::set<std::string>& localAddresses) const;

  // A valid UDP host candidate on one of `localAddresses`, of component 1 to 256, comes back with the top
  // host priority and marked for the USB display; every other candidate comes back unchanged.
  [[nodiscard]] static SignalCandidate filterCandidates(const std::set<std::string>& localAddresses,
                                                        const SignalCandidate& candidate);
};

// The viewer's answer of a cable session, pointed at the host's loopback bridge: every loopback host
// candidate line of component 1 over UDP with a non-zero port is rebuilt with `port`; every other
// candidate line is dropped; other lines stay as they are, with the description's line separator
// (CR LF when present anywhere, else LF). Fails with networkSetupTimedOut when no line was rewritten.
[[nodiscard]] std::expected<std::string, ProtocolFailure> loopbackDescription(std::string_view sdp,
                                                                              std::uint16_t port);

}  // namespace varnex::session
