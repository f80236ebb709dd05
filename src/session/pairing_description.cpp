#include "session/pairing_description.h"

#include "session/identifier.h"
#include "session/protocol_rules.h"
#include "session/text.h"

#include <utility>

namespace varnex::session {
namespace {

// Keys and types only: every required key present with its JSON type, unknown keys ignored. The
// content checks follow in `decode`, in their fixed order.
std::optional<PairingDescription> readRecord(const Json& value) {
  JsonReader r(value);
  auto version = r.requiredInt("version");
  auto kind = r.requiredString("kind");
  auto hostID = r.requiredString("hostID");
  auto hostName = r.requiredString("hostName");
  auto sessionID = r.requiredString("sessionID");
  auto expiresAt = r.requiredDouble("expiresAt");
  auto geometry = r.required("geometry", DisplayGeometry::fromJson);
  auto control = r.requiredBool("control");
  auto fileTransfer = r.requiredBool("fileTransfer");
  auto audio = r.optionalBool("audio");
  auto microphone = r.optional("microphone", remoteMicrophoneDestinationFromJson);
  auto clipboard = r.optionalBool("clipboard");
  auto trickle = r.optionalBool("trickle");
  auto hideCapturedCursor = r.optionalBool("hideCapturedCursor");
  auto sdp = r.requiredString("sdp");
  if (!r.ok()) return std::nullopt;

  PairingDescription record({.kind = std::move(*kind),
                             .hostID = std::move(*hostID),
                             .hostName = std::move(*hostName),
                             .sessionID = std::move(*sessionID),
                             .expiresAt = *expiresAt,
                             .geometry = *geometry,
                             .control = *control,
                             .fileTransfer = *fileTransfer,
                             .microphone = microphone,
                             .hideCapturedCursor = hideCapturedCursor,
                             .sdp = std::move(*sdp)});
  // A peer's explicit false is kept as it came; only the host's own constructor leaves false out.
  record.version = *version;
  record.audio = audio;
  record.clipboard = clipboard;
  record.trickle = trickle;
  return record;
}

bool optionalFlagEqual(const std::optional<bool>& a, const std::optional<bool>& b) {
  return a.value_or(false) == b.value_or(false);
}

}  // namespace

PairingDescription::PairingDescription(Fields fields)
    : kind(std::move(fields.kind)),
      hostID(std::move(fields.hostID)),
      hostName(std::move(fields.hostName)),
      sessionID(std::move(fields.sessionID)),
      expiresAt(fields.expiresAt),
      geometry(fields.geometry),
      control(fields.control),
      fileTransfer(fields.fileTransfer),
      audio(fields.audio ? std::optional<bool>(true) : std::nullopt),
      microphone(fields.microphone),
      clipboard(fields.clipboard ? std::optional<bool>(true) : std::nullopt),
      trickle(fields.trickle ? std::optional<bool>(true) : std::nullopt),
      hideCapturedCursor(fields.hideCapturedCursor),
      sdp(std::move(fields.sdp)) {}

Json PairingDescription::toJson() const {
  Json out = Json::object();
  out["version"] = version;
  out["kind"] = kind;
  out["hostID"] = hostID;
  out["hostName"] = hostName;
  out["sessionID"] = sessionID;
  out["expiresAt"] = expiresAt;
  out["geometry"] = geometry.toJson();
  out["control"] = control;
  out["fileTransfer"] = fileTransfer;
  if (audio) out["audio"] = *audio;
  if (microphone) out["microphone"] = session::toJson(*microphone);
  if (clipboard) out["clipboard"] = *clipboard;
  if (trickle) out["trickle"] = *trickle;
  if (hideCapturedCursor) out["hideCapturedCursor"] = *hideCapturedCursor;
  out["sdp"] = sdp;
  return out;
}

std::expected<std::string, JsonEncodingFailure> PairingDescription::encoded() const {
  return encodeJson(toJson());
}

std::expected<PairingDescription, ProtocolFailure> PairingDescription::decode(std::string_view text,
                                                                              std::string_view expectedKind,
                                                                              double now) {
  const auto refused = std::unexpected(ProtocolFailure::invalidInvitation);
  // The size comes first so that an oversized text is never parsed.
  if (text.size() > kMaxTextBytes) return refused;

  const auto json = parseJson(text);
  if (!json) return refused;
  auto record = readRecord(*json);
  if (!record) return refused;
  const PairingDescription& d = *record;

  if (d.version != kVersion || !canonicallyEqual(d.kind, expectedKind)) return refused;
  if (!isIdentifierText(d.hostID) || !isIdentifierText(d.sessionID)) return refused;
  if (d.hostName.empty() || utf8ByteLength(d.hostName) > kMaxHostNameBytes) return refused;
  if (d.geometry.revision < 1 || !isValidPixelSide(d.geometry.width) || !isValidPixelSide(d.geometry.height))
    return refused;
  // The microphone is played on the computer only for a viewer that has control.
  if (d.microphone && !d.control) return refused;
  // Hiding the captured cursor is the viewer's choice, and only matters to a viewer with control.
  if (d.hideCapturedCursor && !(canonicallyEqual(d.kind, kAnswer) && d.control)) return refused;
  // Written so that a not-a-number `now` refuses as well.
  if (!isFiniteNumber(d.expiresAt) || !(now < d.expiresAt && d.expiresAt <= now + kMaxExpiryAhead))
    return refused;
  if (utf8ByteLength(d.sdp) > kMaxSdpBytes || !d.sdp.starts_with("v=0\r\n") ||
      !d.sdp.contains("a=fingerprint:sha-256 "))
    return refused;
  return std::move(*record);
}

std::expected<void, ProtocolFailure> PairingDescription::validateAnswer(const PairingDescription& offer,
                                                                        double now) const {
  // Expiry is decided first, so an expired offer reports `expired` however wrong the answer is.
  if (!(now < offer.expiresAt)) return std::unexpected(ProtocolFailure::expired);

  const bool sameSession = canonicallyEqual(kind, kAnswer) && canonicallyEqual(hostID, offer.hostID) &&
                           canonicallyEqual(sessionID, offer.sessionID) && expiresAt == offer.expiresAt &&
                           geometry == offer.geometry;
  const bool sameFeatures = control == offer.control && fileTransfer == offer.fileTransfer &&
                            optionalFlagEqual(audio, offer.audio) &&
                            optionalFlagEqual(clipboard, offer.clipboard) &&
                            optionalFlagEqual(trickle, offer.trickle);
  // An answer may decline the offered microphone but never name one the offer did not make.
  const bool microphoneAllowed =
      microphone ? control && microphone == offer.microphone : !hideCapturedCursor.has_value() || control;
  if (!sameSession || !sameFeatures || !microphoneAllowed)
    return std::unexpected(ProtocolFailure::wrongSession);
  return {};
}

}  // namespace varnex::session
