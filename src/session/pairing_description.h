#pragma once

#include "session/display_geometry.h"
#include "session/json.h"
#include "session/protocol_failure.h"
#include "session/remote_microphone_destination.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace varnex::session {

// The record that opens a session: the host's offer and the viewer's answer. It carries the peer
// connection's session description with the session's identity, the shared display's geometry, the
// offered features and an expiry. With manual pairing its JSON text is the invitation the user copies.
struct PairingDescription {
  static constexpr std::string_view kOffer = "offer";
  static constexpr std::string_view kAnswer = "answer";
  static constexpr std::int64_t kVersion = 1;
  // Whole encoded description, checked before it is parsed (2^17 bytes).
  static constexpr std::size_t kMaxTextBytes = 131'072;
  static constexpr std::size_t kMaxHostNameBytes = 128;
  static constexpr std::size_t kMaxSdpBytes = 100'000;
  // The host's offer expires this long after it is made.
  static constexpr double kOfferLifetime = 300;
  // An expiry further ahead than this (one second of clock skew over the lifetime) is refused.
  static constexpr double kMaxExpiryAhead = 301;

  // Every field but the version, in wire order; named so that a call site reads like the record.
  struct Fields {
    std::string kind{};
    std::string hostID{};
    std::string hostName{};
    std::string sessionID{};
    double expiresAt = 0;  // seconds since 1970
    DisplayGeometry geometry{};
    bool control = false;
    bool fileTransfer = false;
    bool audio = false;  // stored only when true
    std::optional<RemoteMicrophoneDestination> microphone = std::nullopt;
    bool clipboard = false;  // stored only when true
    bool trickle = false;    // stored only when true
    std::optional<bool> hideCapturedCursor = std::nullopt;
    std::string sdp{};
  };

  // Sets `version` to 1. `audio`, `clipboard` and `trickle` become present only when true, so a false
  // one leaves no key in the JSON; `microphone` and `hideCapturedCursor` are stored as given.
  explicit PairingDescription(Fields fields);

  std::int64_t version = kVersion;  // always 1
  std::string kind;                 // "offer" (host) or "answer" (viewer)
  std::string hostID;               // identifier text
  std::string hostName;             // the computer's name for display, 1 to 128 UTF-8 bytes
  std::string sessionID;            // identifier text
  double expiresAt = 0;             // seconds since 1970; an offer's creation + 300 s, repeated by its answer
  DisplayGeometry geometry;         // revision and pixel size of the shared display
  bool control = false;             // input control offered (offer) or accepted (answer)
  bool fileTransfer = false;        // the host can receive files in this session
  std::optional<bool> audio;        // desktop audio is streamed
  std::optional<RemoteMicrophoneDestination> microphone;  // the viewer's microphone is played here
  std::optional<bool> clipboard;                          // clipboard sharing is available
  std::optional<bool> trickle;                            // candidates travel after the description
  std::optional<bool> hideCapturedCursor;                 // only an answer that accepts control carries it
  std::string sdp;  // the session description, at most 100,000 UTF-8 bytes

  friend bool operator==(const PairingDescription&, const PairingDescription&) = default;

  [[nodiscard]] Json toJson() const;
  // Compact JSON text with no key for an absent optional. Fails when a text is not UTF-8 or the expiry
  // is not finite.
  [[nodiscard]] std::expected<std::string, JsonEncodingFailure> encoded() const;

  // Parses and checks an offer or answer of the `expectedKind` ("offer" or "answer") at wall-clock time
  // `now` (seconds since 1970). Every failure is `invalidInvitation`, whichever check it was.
  [[nodiscard]] static std::expected<PairingDescription, ProtocolFailure> decode(
      std::string_view text, std::string_view expectedKind, double now);

  // Checks this decoded answer against the `offer` it answers at wall-clock time `now`: `expired` once
  // the offer's expiry is reached (whatever else is wrong), `wrongSession` when the answer belongs to
  // another offer or claims features the offer did not make. The host name and SDP are not compared.
  [[nodiscard]] std::expected<void, ProtocolFailure> validateAnswer(const PairingDescription& offer,
                                                                    double now) const;
};

}  // namespace varnex::session
