#pragma once

#include "session/adaptive_desktop_size.h"
#include "session/ice_records.h"
#include "session/json.h"
#include "session/usb_display_availability.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The signalling message that every step of a connection request carries (account flow and wired
// display alike), its optional contents and the wired-display trust claim. Plain data: built by the
// sender, signed by SignedSignal, and checked field by field only when an envelope is opened.
namespace varnex::session {

// The viewer's claim about the host it expects to meet on a wired reconnection.
struct USBDisplayTrustClaim {
  std::string expectedHostKey;           // base64 DER SubjectPublicKeyInfo, as in SignedSignal::publicKey
  std::optional<std::string> accountID;  // the account under which the viewer trusts that host

  friend bool operator==(const USBDisplayTrustClaim&, const USBDisplayTrustClaim&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<USBDisplayTrustClaim> fromJson(const Json& value);
};

// The contents of a message. Every field is optional and left out of the JSON when absent; an empty
// body still travels, as an empty object.
struct SignalBody {
  std::optional<bool> trickle;                       // candidates follow as separate "candidate" messages
  std::optional<bool> directOnly;                    // the sender wants no relayed route
  std::optional<bool> trustedReconnect;              // reconnect under a stored trust grant
  std::optional<bool> preferTailscale;               // prefer a route over the tunnel network
  std::optional<USBDisplayAvailability> usbDisplay;  // written as "supported" or "ready"
  std::optional<bool> usbMediaDatagrams;             // media over the cable travels as datagrams
  std::optional<USBDisplayTrustClaim> usbTrust;
  std::optional<bool> extendedDisplayAvailable;  // the host can create a virtual display for the viewer
  std::optional<AdaptiveDesktopSize> extendedDisplaySize;
  std::optional<std::vector<SignalCandidate>> candidates;
  std::optional<std::string> descriptionHash;  // payload digest of the description the candidates belong to
  std::optional<std::string> clientName;       // the viewer's display name, in its request
  std::optional<std::string> description;      // JSON text of an offer or answer
  std::optional<std::string> offerHash;        // payload digest of the offer an answer replies to
  std::optional<std::string> answerHash;       // payload digest of the answer an approval accepts
  std::optional<bool> persistentIdentity;      // the sender's key outlives the session

  friend bool operator==(const SignalBody&, const SignalBody&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<SignalBody> fromJson(const Json& value);
};

// Why the bytes of a payload are not a message. Passed on unchanged by SignedSignal::open.
enum class SignalDecodingFailure {
  malformedJson,     // not one well-formed JSON value
  invalidStructure,  // a required key missing, or a value of the wrong JSON type
};

struct SignalMessage {
  static constexpr std::int64_t kVersion = 1;
  static constexpr std::string_view kPurpose = "varnex.signal";
  // Seconds a message stays valid after it is built: long for a viewer's request and for candidates,
  // which may wait for the other side; short for everything else.
  static constexpr double kLongLifetime = 300;
  static constexpr double kShortLifetime = 60;

  std::int64_t version = kVersion;
  std::string purpose{kPurpose};
  std::string action;                    // kept exactly as given, never case-folded
  std::string actor;                     // "host" or "client", kept exactly as given
  std::string accountID;                 // lower case
  std::string hostID;                    // lower case
  std::optional<std::string> clientID;   // lower case; absent where no viewer is concerned
  std::optional<std::string> requestID;  // lower case; absent where no request is concerned
  std::string nonce;                     // a new random UUID per message, lower case
  double expiresAt = 0;                  // seconds since 1970 (wall clock)
  SignalBody body;

  friend bool operator==(const SignalMessage&, const SignalMessage&) = default;

  // A new message built at wall-clock time `now` (seconds since 1970): identifiers lower-cased, a fresh
  // nonce, and the expiry `now` plus the action's lifetime. Never fails.
  [[nodiscard]] static SignalMessage make(std::string action, std::string actor, std::string_view accountID,
                                          std::string_view hostID, std::optional<std::string_view> clientID,
                                          std::optional<std::string_view> requestID, SignalBody body,
                                          double now);
  // The same, reading the system's wall clock.
  [[nodiscard]] static SignalMessage make(std::string action, std::string actor, std::string_view accountID,
                                          std::string_view hostID, std::optional<std::string_view> clientID,
                                          std::optional<std::string_view> requestID, SignalBody body);

  // The lifetime that `make` gives a message of this action (exact text: "Request" is not "request").
  [[nodiscard]] static double lifetime(std::string_view action);

  [[nodiscard]] Json toJson() const;
  // Structure only (required keys and JSON types); the checks belong to SignedSignal::open.
  [[nodiscard]] static std::optional<SignalMessage> fromJson(const Json& value);
  // Decodes the UTF-8 JSON bytes of a payload.
  [[nodiscard]] static std::expected<SignalMessage, SignalDecodingFailure> decode(std::string_view jsonText);
};

// Seconds since 1970 by the system's wall clock.
[[nodiscard]] double wallClockNow();

}  // namespace varnex::session
