/*
 * Signs messages into base64 envelopes and opens envelopes through a fixed order of checks, each
 * failure naming its check. Signing encodes the message, limits its size, signs it with the P-256
 * key and base64-encodes the payload, the signature and the DER public key. open checks sizes and
 * the pinned key, decodes, verifies the signature over the raw payload bytes, then decodes the
 * message and compares it with the expectation and the clock. payloadDigest and pairingCode derive
 * hex digests from envelope texts.
 */
#include "session/signed_signal.h"

#include "session/base64.h"
#include "session/digest.h"
#include "session/identifier.h"
#include "session/text.h"

#include <span>

namespace varnex::session {
namespace {

std::unexpected<SignalOpenError> refuse(SignalCheck check) {
  // Each refusal made here reports invalidInvitation. Key parsing, signature parsing and message
  // decoding pass on their own failure instead.
  return std::unexpected(SignalOpenError{check, ProtocolFailure::invalidInvitation});
}

// Unicode lower-casing of an expected value. Identifiers are nearly always ASCII, where lower-casing is
// a byte at a time; only other text goes through the full mapping.
std::string lowercasedExpected(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // At the first non-ASCII byte, the partial copy is dropped and the full mapping is used. "ABC"
    // is lowered byte by byte; "Émile" takes the full path.
    if (static_cast<unsigned char>(c) >= 0x80) return lowercased(text);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The message's identifier must be present exactly when one is expected, and then equal the expected
// one lower-cased.
bool matchesOptionalIdentifier(const std::optional<std::string>& carried,
                               std::optional<std::string_view> expected) {
  // With no expected id, the message must carry none; a message that carries a clientID fails.
  if (!expected) return !carried.has_value();
  // The carried id is compared as-is. Expected "AB-1" matches a carried "ab-1" but not a carried
  // "AB-1".
  return carried.has_value() && *carried == lowercasedExpected(*expected);
}

}  // namespace

std::string_view caseName(SignalCheck check) {
  switch (check) {
    case SignalCheck::sizes:
      return "sizes";
    case SignalCheck::trustedKey:
      return "trustedKey";
    case SignalCheck::payloadEncoding:
      return "payloadEncoding";
    case SignalCheck::signatureEncoding:
      return "signatureEncoding";
    case SignalCheck::publicKeyEncoding:
      return "publicKeyEncoding";
    case SignalCheck::publicKeyParse:
      return "publicKeyParse";
    case SignalCheck::signatureParse:
      return "signatureParse";
    case SignalCheck::signatureValid:
      return "signatureValid";
    case SignalCheck::messageDecoding:
      return "messageDecoding";
    case SignalCheck::version:
      return "version";
    case SignalCheck::purpose:
      return "purpose";
    case SignalCheck::accountID:
      return "accountID";
    case SignalCheck::hostID:
      return "hostID";
    case SignalCheck::actor:
      return "actor";
    case SignalCheck::action:
      return "action";
    case SignalCheck::clientID:
      return "clientID";
    case SignalCheck::requestID:
      return "requestID";
    case SignalCheck::nonce:
      return "nonce";
    case SignalCheck::expiry:
      return "expiry";
  }
  // Reached only by a value that is none of the named cases.
  return "unknown";
}

std::expected<SignedSignal, SignalSigningError> SignedSignal::signing(const SignalMessage& message,
                                                                      const P256SigningKey& key) {
  auto encoded = encodeJson(message.toJson());
  if (!encoded) return std::unexpected(encoded.error());
  // The limit applies to the JSON text before base64 encoding, and exceeding it reports
  // unavailable.
  if (encoded->size() > kMaxSignedMessageBytes) return std::unexpected(ProtocolFailure::unavailable);
  // The JSON bytes themselves are signed; open verifies exactly these bytes after base64 decoding.
  auto signature = key.sign(bytesOf(*encoded));
  if (!signature) return std::unexpected(signature.error());
  return SignedSignal{base64Encode(*encoded), base64Encode(*signature), base64Encode(key.publicKeyDer())};
}

std::expected<SignalMessage, SignalOpenError> SignedSignal::open(const SignalExpectation& expected,
                                                                 double now) const {
  // Lengths first, so that an oversized envelope costs nothing more.
  if (payload.size() > kMaxPayloadBytes || signature.size() > kMaxSignatureBytes ||
      publicKey.size() > kMaxPublicKeyBytes)
    return refuse(SignalCheck::sizes);
  // Compared as base64 text before any decoding, so the same key written in other base64 text
  // would fail.
  if (expected.trustedPublicKey && publicKey != *expected.trustedPublicKey)
    return refuse(SignalCheck::trustedKey);

  const auto payloadBytes = base64Decode(payload);
  if (!payloadBytes) return refuse(SignalCheck::payloadEncoding);
  const auto signatureBytes = base64Decode(signature);
  // A raw P-256 signature is r and s of 32 bytes each. Any other length is refused here, before
  // the fixed 64-byte span below.
  if (!signatureBytes || signatureBytes->size() != 64) return refuse(SignalCheck::signatureEncoding);
  const auto keyBytes = base64Decode(publicKey);
  if (!keyBytes) return refuse(SignalCheck::publicKeyEncoding);

  const auto key = P256PublicKey::fromDer(*keyBytes);
  if (!key) return std::unexpected(SignalOpenError{SignalCheck::publicKeyParse, key.error()});
  const auto parsedSignature =
      P256Signature::fromRaw(std::span<const std::uint8_t, 64>(signatureBytes->data(), 64));
  if (!parsedSignature)
    return std::unexpected(SignalOpenError{SignalCheck::signatureParse, parsedSignature.error()});
  // Verification comes before JSON decoding, so unverified bytes never reach the parser.
  if (!key->verify(*payloadBytes, *parsedSignature)) return refuse(SignalCheck::signatureValid);

  // The signed bytes are decoded as they are; they are never re-encoded, so the sender's key order and
  // number formatting do not matter.
  auto message = SignalMessage::decode(
      std::string_view(reinterpret_cast<const char*>(payloadBytes->data()), payloadBytes->size()));
  if (!message) return std::unexpected(SignalOpenError{SignalCheck::messageDecoding, message.error()});

  if (message->version != SignalMessage::kVersion) return refuse(SignalCheck::version);
  if (message->purpose != SignalMessage::kPurpose) return refuse(SignalCheck::purpose);
  // The first mismatch is reported. Account and host ids are lower-cased from the expectation;
  // actor and action are compared exactly.
  if (message->accountID != lowercasedExpected(expected.accountID)) return refuse(SignalCheck::accountID);
  if (message->hostID != lowercasedExpected(expected.hostID)) return refuse(SignalCheck::hostID);
  if (message->actor != expected.actor) return refuse(SignalCheck::actor);
  if (message->action != expected.action) return refuse(SignalCheck::action);
  if (!matchesOptionalIdentifier(message->clientID, expected.clientID)) return refuse(SignalCheck::clientID);
  if (!matchesOptionalIdentifier(message->requestID, expected.requestID))
    return refuse(SignalCheck::requestID);
  // The nonce must have identifier form; its uniqueness is not checked here.
  if (!isIdentifierText(message->nonce)) return refuse(SignalCheck::nonce);

  // The window follows the expected action, which the message has just been shown to carry. Written so
  // that a value that is not a number fails too.
  const double window = SignalMessage::lifetime(expected.action) + 1;
  // For an "offer" at now 1000, the window is 61, so expiresAt must lie in (1000, 1061]. This
  // accepts a sender clock up to one second ahead.
  if (!(message->expiresAt > now && message->expiresAt <= now + window)) return refuse(SignalCheck::expiry);
  return std::move(*message);
}

// Hashes the base64 payload text, not the decoded bytes.
std::string SignedSignal::payloadDigest() const { return sha256Hex(payload); }

std::string SignedSignal::pairingCode(const SignedSignal& offer, const SignedSignal& answer) {
  std::string joined;
  // The extra 4 bytes are for the four NUL separators.
  joined.reserve(kVerificationCodeContext.size() + offer.publicKey.size() + offer.payload.size() +
                 answer.publicKey.size() + answer.payload.size() + 4);
  joined.append(kVerificationCodeContext);
  for (const std::string* part : {&offer.publicKey, &offer.payload, &answer.publicKey, &answer.payload}) {
    // A NUL before each part keeps part boundaries fixed, so moving characters between adjacent
    // parts changes the joined text.
    joined.push_back('\0');
    joined.append(*part);
  }
  // The first 16 hex digits are upper-cased and grouped in fours, so a digest starting
  // "a1b2c3d4e5f60718" gives "A1B2 C3D4 E5F6 0718".
  const std::string digits = asciiUppercased(sha256Hex(joined).substr(0, 16));
  return digits.substr(0, 4) + ' ' + digits.substr(4, 4) + ' ' + digits.substr(8, 4) + ' ' +
         digits.substr(12, 4);
}

Json SignedSignal::toJson() const {
  return Json{{"payload", payload}, {"signature", signature}, {"publicKey", publicKey}};
}

std::optional<SignedSignal> SignedSignal::fromJson(const Json& value) {
  JsonReader r(value);
  auto payloadText = r.requiredString("payload");
  auto signatureText = r.requiredString("signature");
  auto keyText = r.requiredString("publicKey");
  if (!r.ok()) return std::nullopt;
  // Only the shape is checked here; the contents stay unverified until open.
  return SignedSignal{std::move(*payloadText), std::move(*signatureText), std::move(*keyText)};
}

}  // namespace varnex::session
