/*
 * Handles the identity of one wired display session. accepting takes an unverified look at a
 * viewer's first signed request to learn its identifiers, builds an invitation with a fresh key
 * under them, and then opens the envelope against that identity. Later signals are opened with
 * verify, and the host's own signals are signed with sign, all under the fixed local scope and the
 * lower-cased identifiers. The remaining helpers read and rewrite the description's loopback
 * candidates for the cable's bridge.
 */
#include "session/usb_display_invitation.h"

#include "session/base64.h"
#include "session/ice_records.h"
#include "session/identifier.h"
#include "session/json.h"
#include "session/text.h"
#include "session/usb_display_route.h"

#include <charconv>
#include <utility>
#include <vector>

namespace varnex::session {
namespace {

// The lines of a description cut at every newline character (LF, VT, FF, CR, NEL, LS, PS), empty
// ones dropped.
std::vector<std::string_view> anyNewlineLines(std::string_view text) {
  // Example: for the bytes a, CR, LF, b, the CR cuts and pushes "a" and moves start past it; the
  // LF cuts an empty piece, which is not pushed; the tail "b" is added after the loop.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Pushes the text since start only when it is not empty, then moves start past a separator that
  // is width bytes long.
  auto cut = [&](std::size_t end, std::size_t width) {
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + width;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      cut(i, 1);
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(i, 2);
      i += 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // LS and PS are the three-byte UTF-8 sequences E2 80 A8 and E2 80 A9.
      cut(i, 3);
      i += 3;
    } else {
      ++i;
    }
  }
  // The last line has no separator after it, so it is added here when it is not empty.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The port of a loopback host candidate line (component 1, UDP, 127.0.0.1, type host), port 0 included.
std::optional<std::uint16_t> loopbackCandidatePort(std::string_view line) {
  if (!line.starts_with("a=candidate:")) return std::nullopt;
  // The fields follow the candidate grammar: foundation, component, transport, priority, address,
  // port, "typ", type.
  const auto pieces = SignalCandidate::splitLine(line);
  if (pieces.size() < 8 || pieces[1] != "1" || lowercased(pieces[2]) != "udp" || pieces[4] != "127.0.0.1" ||
      pieces[6] != "typ" || pieces[7] != "host")
    return std::nullopt;
  std::uint16_t port = 0;
  const auto text = pieces[5];
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole field must be a decimal that fits in 16 bits: "70000" overflows and "50000x" leaves
  // a character over, so both are refused; "0" is accepted here, unlike in loopbackDescription.
  if (text.empty() || error != std::errc{} || stop != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::expected<USBDisplayInvitation::Address, SignalDecodingFailure> USBDisplayInvitation::Address::decode(
    std::string_view jsonText) {
  const auto json = parseJson(jsonText);
  // Two separate failures tell apart text that is not JSON and JSON that lacks either identifier.
  if (!json) return std::unexpected(SignalDecodingFailure::malformedJson);
  JsonReader r(*json);
  auto requestID = r.requiredString("requestID");
  auto clientID = r.requiredString("clientID");
  if (!r.ok() || !requestID || !clientID) return std::unexpected(SignalDecodingFailure::invalidStructure);
  return Address{std::move(*requestID), std::move(*clientID)};
}

USBDisplayInvitation::USBDisplayInvitation(std::string hostID, std::string requestID, std::string clientID,
                                           P256SigningKey key, bool usesSavedIdentity)
    : hostID_(std::move(hostID)),
      requestID_(std::move(requestID)),
      clientID_(std::move(clientID)),
      key_(std::move(key)),
      usesSavedIdentity_(usesSavedIdentity) {}

std::expected<USBDisplayInvitation, CryptoFailure> USBDisplayInvitation::make(
    std::string_view hostID, std::string_view requestID, std::string_view clientID,
    std::optional<P256SigningKey> signingKey) {
  // Recorded before a fresh key fills the optional, so usesSavedIdentity reflects only what the
  // caller passed.
  const bool saved = signingKey.has_value();
  if (!signingKey) {
    auto fresh = P256SigningKey::generate();
    if (!fresh) return std::unexpected(fresh.error());
    signingKey.emplace(std::move(*fresh));
  }
  // Identifiers are lowered here, so every expectation and message built from the invitation uses
  // lower case.
  return USBDisplayInvitation(lowercased(hostID), lowercased(requestID), lowercased(clientID),
                              std::move(*signingKey), saved);
}

std::expected<USBDisplayInvitation::Accepted, USBInvitationError> USBDisplayInvitation::accepting(
    const SignedSignal& signal, std::string_view hostID, double now) {
  // The size cap runs before any decoding, which bounds the work spent on a payload not yet
  // verified.
  if (signal.payload.size() > kMaxRequestPayloadBytes)
    return std::unexpected(ProtocolFailure::invalidInvitation);
  const auto bytes = base64Decode(signal.payload);
  if (!bytes) return std::unexpected(ProtocolFailure::invalidInvitation);
  // The payload is read as JSON text only to learn the identifiers; none of it is relied on until
  // open succeeds below under those identifiers.
  const auto address =
      Address::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!address) return std::unexpected(address.error());
  if (!isIdentifierText(address->requestID) || !isIdentifierText(address->clientID))
    return std::unexpected(ProtocolFailure::invalidInvitation);

  // No signing key is passed, so each accepted request gets a fresh key, and a failure to make one
  // is passed back as CryptoFailure.
  auto invitation = make(hostID, address->requestID, address->clientID);
  if (!invitation) return std::unexpected(invitation.error());
  const SignalExpectation expected{.accountID = kLocalScope,
                                   .hostID = invitation->hostID_,
                                   .actor = "client",
                                   .action = "request",
                                   .clientID = invitation->clientID_,
                                   .requestID = invitation->requestID_,
                                   .trustedPublicKey = std::nullopt};
  // The expectation uses the invitation's lower-cased ids and pins no key, so the first request is
  // accepted with whatever key its envelope carries.
  auto message = signal.open(expected, now);
  if (!message) return std::unexpected(message.error());
  const auto& size = message->body.extendedDisplaySize;
  // A missing or invalid size refuses the request even after it opened; the invitation made above
  // is dropped with it.
  if (!size || !size->isValid()) return std::unexpected(ProtocolFailure::invalidInvitation);
  const AdaptiveDesktopSize requested = *size;
  return Accepted{std::move(*invitation), requested, std::move(message->body)};
}

std::expected<SignalBody, SignalOpenError> USBDisplayInvitation::verify(const SignedSignal& signal,
                                                                        std::string_view actor,
                                                                        std::string_view action,
                                                                        std::optional<std::string_view> key,
                                                                        double now) const {
  const SignalExpectation expected{.accountID = kLocalScope,
                                   .hostID = hostID_,
                                   .actor = actor,
                                   .action = action,
                                   .clientID = clientID_,
                                   .requestID = requestID_,
                                   .trustedPublicKey = key};
  auto message = signal.open(expected, now);
  if (!message) return std::unexpected(message.error());
  return std::move(message->body);
}

std::expected<SignedSignal, SignalSigningError> USBDisplayInvitation::sign(std::string actor,
                                                                           std::string action,
                                                                           SignalBody body,
                                                                           double now) const {
  // SignalMessage::make takes the action before the actor; the scope and ids come from the
  // invitation.
  const auto message = SignalMessage::make(std::move(action), std::move(actor), kLocalScope, hostID_,
                                           clientID_, requestID_, std::move(body), now);
  return SignedSignal::signing(message, key_);
}

std::expected<std::string, ProtocolFailure> USBDisplayInvitation::bridgedSDP(std::string_view sdp,
                                                                             std::uint16_t port) {
  return loopbackDescription(sdp, port);
}

std::set<std::uint16_t> USBDisplayInvitation::localMediaPorts(std::string_view sdp) {
  std::set<std::uint16_t> ports;
  // The set drops duplicate ports and keeps them in ascending order.
  for (const auto line : anyNewlineLines(sdp))
    if (const auto port = loopbackCandidatePort(line)) ports.insert(*port);
  return ports;
}

std::string USBDisplayInvitation::publicKey() const { return base64Encode(key_.publicKeyDer()); }

}  // namespace varnex::session
