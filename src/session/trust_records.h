#pragma once

#include "session/json.h"
#include "session/protocol_failure.h"
#include "session/remote_microphone_destination.h"
#include "session/signal_connection.h"
#include "session/signed_signal.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The records of trust: the rights of a session, a stored approval of a viewer device that connects
// through the account service, and a stored approval of a device that connects by cable. A grant is
// made only from a request that verifies, and honoured later only for a new request that verifies
// against the stored keys and asks for no more than was granted.
namespace varnex::session {

inline constexpr std::size_t kMaxTrustedDeviceNameBytes = 128;

struct TrustedAccess {
  bool control = false;       // the viewer may send input
  bool audio = false;         // this computer's audio is sent to the viewer
  bool clipboard = false;     // clipboard sharing is on
  bool fileTransfer = false;  // the viewer may send files here
  std::uint32_t displayID = 0;
  std::optional<bool> allDisplays{};  // built values are true or absent, never false
  std::optional<std::string> receivingFolder{};
  std::optional<RemoteMicrophoneDestination> microphone{};
  std::optional<std::string> microphoneDeviceUID{};  // the output device that plays the microphone

  friend bool operator==(const TrustedAccess&, const TrustedAccess&) = default;

  // All displays is stored only when true; the microphone and its device only with control and a
  // destination. Decoding applies neither rule: stored values are taken as they are.
  [[nodiscard]] static TrustedAccess make(
      bool control, bool audio, bool clipboard, bool fileTransfer, std::uint32_t displayID, bool allDisplays,
      std::optional<std::string> receivingFolder = std::nullopt,
      std::optional<RemoteMicrophoneDestination> microphone = std::nullopt,
      std::optional<std::string> microphoneDeviceUID = std::nullopt);

  // True when this granted access covers `requested`: the same display unless all displays were granted
  // (and all displays only when granted), every requested right granted, the same receiving folder for
  // file transfer and the same microphone destination and device. A right not requested needs nothing.
  [[nodiscard]] bool permits(const TrustedAccess& requested) const;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<TrustedAccess> fromJson(const Json& value);
};

// Why a grant could not be made: the request envelope did not open (its own error, passed on), or
// ProtocolFailure::invalidInvitation for every later check.
using TrustGrantError = std::variant<SignalOpenError, ProtocolFailure>;

struct TrustedDeviceGrant {
  std::int64_t version = 1;
  std::string id;               // the grant's own UUID; written in upper case, any letter case decodes
  std::string accountID;        // lower case
  std::string hostID;           // lower case
  std::string hostPublicKey;    // this host's signing key (base64 DER) when the grant was made
  std::string clientID;         // as the viewer's request carried it
  std::string clientPublicKey;  // the key that signed the viewer's request (base64 DER)
  std::string name;             // the viewer's name from its signed request, 1 to 128 bytes
  TrustedAccess access;
  double createdAt = 0;  // seconds since 1970

  friend bool operator==(const TrustedDeviceGrant&, const TrustedDeviceGrant&) = default;

  // A grant for the viewer of `connection`, whose signed request must open for this account and host
  // at `now` and ask for a persistent identity with a name.
  [[nodiscard]] static std::expected<TrustedDeviceGrant, TrustGrantError> make(
      const SignalConnection& connection, std::string_view accountID, std::string_view hostID,
      std::string_view hostPublicKey, double now, TrustedAccess access);

  // True when this grant lets `connection` in with `requested` without a code comparison: same account,
  // host and host key, the same device signing with the stored key, a pending connection, and no more
  // access than was granted. Every failure is a false.
  [[nodiscard]] bool authorizes(const SignalConnection& connection, std::string_view expectedAccountID,
                                std::string_view expectedHostID, std::string_view currentHostPublicKey,
                                double now, const TrustedAccess& requested) const;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<TrustedDeviceGrant> fromJson(const Json& value);
};

// A device approved for the wired display.
struct USBTrustedDevice {
  std::string id;  // the record's own UUID, written like a grant's
  std::string clientID;
  std::string clientPublicKey;  // base64 DER
  std::string hostPublicKey;    // this host's key for the cable route (base64 DER)
  std::string name;
  bool allowsAudio = false;

  friend bool operator==(const USBTrustedDevice&, const USBTrustedDevice&) = default;

  [[nodiscard]] static USBTrustedDevice make(std::string clientID, std::string clientPublicKey,
                                             std::string hostPublicKey, std::string name, bool allowsAudio);

  // The same device and keys, exactly; with audio wanted, only a device stored with audio.
  [[nodiscard]] bool matches(std::string_view otherClientID, std::string_view otherClientPublicKey,
                             std::string_view otherHostPublicKey, bool audioWanted) const;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<USBTrustedDevice> fromJson(const Json& value);
};

}  // namespace varnex::session
