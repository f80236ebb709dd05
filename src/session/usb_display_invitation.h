#pragma once

#include "session/adaptive_desktop_size.h"
#include "session/p256.h"
#include "session/protocol_failure.h"
#include "session/signal_message.h"
#include "session/signed_signal.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

// The identity of one wired display session over a USB cable: the host's identifier, the request and
// client identifiers the viewer chose, and the key with which the host signs its side. No account
// service is involved, so every wired signal carries the pseudo account "local-usb-display". Plain
// value; the time of every check and signature is the caller's wall-clock `now` (seconds since 1970).
namespace varnex::session {

// Why a viewer's first request was refused: a check of ours (invalidInvitation), the peek's JSON
// decoder, the envelope's opening, or the platform's cryptography while making the session key.
using USBInvitationError =
    std::variant<ProtocolFailure, SignalDecodingFailure, SignalOpenError, CryptoFailure>;

class USBDisplayInvitation {
 public:
  // The service type under which the per-interface listener advertises the host on the cable's link.
  static constexpr std::string_view kServiceType = "_varnex-display._tcp";
  // The account field of every wired signal.
  static constexpr std::string_view kLocalScope = "local-usb-display";
  // The largest payload text of a first request that is looked at.
  static constexpr std::size_t kMaxRequestPayloadBytes = 2048;

  // What the peek reads from a signal before it is verified: the two identifiers, both required.
  struct Address {
    std::string requestID;
    std::string clientID;
    [[nodiscard]] static std::expected<Address, SignalDecodingFailure> decode(std::string_view jsonText);
  };

  // The accepted first request.
  struct Accepted;

  // The identifiers are kept lower-cased. With `signingKey` (a stored identity) the invitation uses it
  // and usesSavedIdentity is true; without, it makes a fresh key (only the platform's cryptography can
  // refuse that).
  [[nodiscard]] static std::expected<USBDisplayInvitation, CryptoFailure> make(
      std::string_view hostID, std::string_view requestID, std::string_view clientID,
      std::optional<P256SigningKey> signingKey = std::nullopt);

  // Accepts a viewer's first signed request for `hostID`: payload within 2048 bytes, base64 of an
  // Address whose identifiers are UUIDs, an envelope that opens as the client's "request" to this
  // host under those identifiers, and a body with a valid extended-display size. The invitation has
  // a fresh key. Nothing of a refused request is kept.
  [[nodiscard]] static std::expected<Accepted, USBInvitationError> accepting(const SignedSignal& signal,
                                                                             std::string_view hostID,
                                                                             double now);

  // Opens a later signal of this session from `actor` with `action`; when `key` is given the envelope
  // must carry exactly that public key text.
  [[nodiscard]] std::expected<SignalBody, SignalOpenError> verify(const SignedSignal& signal,
                                                                  std::string_view actor,
                                                                  std::string_view action,
                                                                  std::optional<std::string_view> key,
                                                                  double now) const;

  // A new wired message of this session from `actor`, signed with the invitation's key.
  [[nodiscard]] std::expected<SignedSignal, SignalSigningError> sign(std::string actor, std::string action,
                                                                     SignalBody body, double now) const;

  // The viewer's answer pointed at the loopback bridge on `port` (see loopbackDescription).
  [[nodiscard]] static std::expected<std::string, ProtocolFailure> bridgedSDP(std::string_view sdp,
                                                                              std::uint16_t port);

  // The ports of the description's loopback host candidates (component 1, UDP, 127.0.0.1, type host);
  // lines end at any newline character. Possibly empty.
  [[nodiscard]] static std::set<std::uint16_t> localMediaPorts(std::string_view sdp);

  // Base64 of the DER SubjectPublicKeyInfo of the invitation's key.
  [[nodiscard]] std::string publicKey() const;

  [[nodiscard]] const std::string& hostID() const { return hostID_; }
  [[nodiscard]] const std::string& requestID() const { return requestID_; }
  [[nodiscard]] const std::string& clientID() const { return clientID_; }
  [[nodiscard]] const P256SigningKey& key() const { return key_; }
  [[nodiscard]] bool usesSavedIdentity() const { return usesSavedIdentity_; }

 private:
  USBDisplayInvitation(std::string hostID, std::string requestID, std::string clientID, P256SigningKey key,
                       bool usesSavedIdentity);

  std::string hostID_;
  std::string requestID_;
  std::string clientID_;
  P256SigningKey key_;
  bool usesSavedIdentity_ = false;
};

struct USBDisplayInvitation::Accepted {
  USBDisplayInvitation invitation;
  AdaptiveDesktopSize size;
  SignalBody body;
};

}  // namespace varnex::session
