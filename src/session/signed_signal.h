#pragma once

#include "session/json.h"
#include "session/p256.h"
#include "session/protocol_failure.h"
#include "session/signal_message.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The signed signalling envelope: a message's exact JSON bytes, the sender's ECDSA P-256 signature over
// them and the sender's public key, each as standard base64. The control plane stores and forwards
// envelopes unchanged, so the receiver checks everything itself when it opens one.
namespace varnex::session {

// The domain-separation label of the verification code; every peer computes the code with this text.
inline constexpr std::string_view kVerificationCodeContext = "varnex.verification-code.v1";

// What the receiver expects of an envelope's message. The expected identifiers are lower-cased before
// they are compared; the message's own are compared as they stand.
struct SignalExpectation {
  std::string_view accountID;
  std::string_view hostID;
  std::string_view actor;   // exact text
  std::string_view action;  // exact text
  // When given, the message must carry this identifier (lower-cased); when absent, it must carry none.
  std::optional<std::string_view> clientID;
  std::optional<std::string_view> requestID;
  // When given, the envelope's publicKey text must equal it exactly.
  std::optional<std::string_view> trustedPublicKey;
};

// The checks of SignedSignal::open, in the order they run.
enum class SignalCheck {
  sizes,              // payload, signature and publicKey within their byte limits
  trustedKey,         // publicKey equals the trusted key text
  payloadEncoding,    // payload is base64
  signatureEncoding,  // signature is base64 of exactly 64 bytes
  publicKeyEncoding,  // publicKey is base64
  publicKeyParse,     // the key is a DER P-256 public key (platform's error)
  signatureParse,     // the 64 bytes are a raw P-256 signature (platform's error)
  signatureValid,     // the signature verifies over the payload bytes
  messageDecoding,    // the payload bytes are a SignalMessage (decoding error)
  version,
  purpose,
  accountID,
  hostID,
  actor,
  action,
  clientID,
  requestID,
  nonce,
  expiry,
};

[[nodiscard]] std::string_view caseName(SignalCheck check);

// Why an envelope did not open: the check that failed first and what it reports. The three parsing
// checks pass on the error of the parser that refused (the platform's cryptography, or the message
// decoder); every other check reports ProtocolFailure::invalidInvitation.
struct SignalOpenError {
  SignalCheck check = SignalCheck::sizes;
  std::variant<ProtocolFailure, CryptoFailure, SignalDecodingFailure> reason =
      ProtocolFailure::invalidInvitation;

  friend bool operator==(const SignalOpenError&, const SignalOpenError&) = default;
};

// Why a message could not be signed: its JSON could not be written, it is too large
// (ProtocolFailure::unavailable), or the platform's cryptography refused.
using SignalSigningError = std::variant<JsonEncodingFailure, ProtocolFailure, CryptoFailure>;

struct SignedSignal {
  static constexpr std::size_t kMaxSignedMessageBytes = 150'000;
  static constexpr std::size_t kMaxPayloadBytes = 200'000;
  static constexpr std::size_t kMaxSignatureBytes = 88;
  static constexpr std::size_t kMaxPublicKeyBytes = 1'024;
  // How far ahead of now an expiry may lie: the lifetimes SignalMessage::make gives, plus one second
  // of tolerance for clocks and transit.
  static constexpr double kLongExpiryWindow = SignalMessage::kLongLifetime + 1;
  static constexpr double kShortExpiryWindow = SignalMessage::kShortLifetime + 1;

  std::string payload;    // base64 of the message's UTF-8 JSON bytes
  std::string signature;  // base64 of the 64-byte raw signature over those bytes; 88 characters
  std::string publicKey;  // base64 of the signer's DER SubjectPublicKeyInfo

  friend bool operator==(const SignedSignal&, const SignedSignal&) = default;

  // Encodes the message (keys sorted, compact, absent optionals left out) and signs those bytes.
  [[nodiscard]] static std::expected<SignedSignal, SignalSigningError> signing(const SignalMessage& message,
                                                                               const P256SigningKey& key);

  // Checks the envelope and its message against `expected` at wall-clock time `now` (seconds since
  // 1970), in the order of SignalCheck; the first failing check ends it. Keeps no state: a replayed
  // envelope opens again until it expires.
  [[nodiscard]] std::expected<SignalMessage, SignalOpenError> open(const SignalExpectation& expected,
                                                                   double now) const;

  // sha256Hex of the payload text itself (the base64 characters), by which messages name an envelope.
  [[nodiscard]] std::string payloadDigest() const;

  // The code the user compares on both screens: four groups of four upper-case hexadecimal digits,
  // from the two envelopes' key and payload texts. Never fails.
  [[nodiscard]] static std::string pairingCode(const SignedSignal& offer, const SignedSignal& answer);

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<SignedSignal> fromJson(const Json& value);
};

}  // namespace varnex::session
