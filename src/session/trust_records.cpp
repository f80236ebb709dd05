/*
 * Builds, checks and serializes the stored approvals of viewer devices and the access rights they
 * carry. TrustedDeviceGrant::make creates a grant only after the viewer's signed request opens for
 * this account and host. Later, authorizes opens a new request against the stored client key and
 * asks TrustedAccess::permits whether the requested rights fit inside the granted ones. The
 * decoders read every field before one r.ok() check, so a record with any missing or malformed
 * field decodes to nullopt as a whole.
 */
#include "session/trust_records.h"

#include "session/base64.h"
#include "session/identifier.h"
#include "session/p256.h"
#include "session/text.h"

#include <cmath>
#include <limits>

namespace varnex::session {
namespace {

// Record identities as the platform writes them: upper-case UUID text.
std::string newRecordID() { return asciiUppercased(makeLowercaseUUID()); }

// Reads the id and, only when it was present, reports non-identifier text to the reader through
// require, so the caller's later r.ok() fails in either case.
std::optional<std::string> readRecordID(JsonReader& r) {
  auto id = r.requiredString("id");
  if (id && !r.require(isIdentifierText(*id))) return std::nullopt;
  return id;
}

// The connection states in which a request is still waiting; authorizes refuses a connection in
// any other state.
bool isPendingState(std::string_view state) {
  return state == "requested" || state == "offered" || state == "answered";
}

// Every request check in this file opens the envelope as the client's "request"; trustedKey pins
// the signer when given, and is nullopt when a grant is first made.
SignalExpectation requestExpectation(std::string_view accountID, std::string_view hostID,
                                     std::string_view clientID, std::string_view requestID,
                                     std::optional<std::string_view> trustedKey) {
  return SignalExpectation{.accountID = accountID,
                           .hostID = hostID,
                           .actor = "client",
                           .action = "request",
                           .clientID = clientID,
                           .requestID = requestID,
                           .trustedPublicKey = trustedKey};
}

// A host key counts only when its text decodes as base64 and the bytes then parse as a P-256
// public key in DER.
bool isP256PublicKeyText(std::string_view text) {
  const auto der = base64Decode(text);
  return der && P256PublicKey::fromDer(*der).has_value();
}

}  // namespace

TrustedAccess TrustedAccess::make(bool control, bool audio, bool clipboard, bool fileTransfer,
                                  std::uint32_t displayID, bool allDisplays,
                                  std::optional<std::string> receivingFolder,
                                  std::optional<RemoteMicrophoneDestination> microphone,
                                  std::optional<std::string> microphoneDeviceUID) {
  // Fills the four rights and displayID in declaration order; allDisplays stays absent when false,
  // so a built value never holds false.
  TrustedAccess access{control, audio, clipboard, fileTransfer, displayID};
  if (allDisplays) access.allDisplays = true;
  access.receivingFolder = std::move(receivingFolder);
  // The viewer's microphone is a control right: without control it is never stored.
  if (control && microphone) {
    access.microphone = microphone;
    access.microphoneDeviceUID = std::move(microphoneDeviceUID);
  }
  return access;
}

bool TrustedAccess::permits(const TrustedAccess& requested) const {
  // An absent allDisplays and a decoded false both mean one display only.
  const bool everyDisplay = allDisplays == true;
  // Example: a grant for display 2 without all displays refuses a request for display 3 here, and
  // refuses a request for display 2 with allDisplays true on the next check. A grant of all
  // displays skips both checks, so any displayID passes.
  if (!everyDisplay && requested.displayID != displayID) return false;
  // A claim to every display is a wider right than any one display: only a grant of all displays
  // covers it, whatever display the request names.
  if (requested.allDisplays == true && !everyDisplay) return false;
  // Each right matters only when it is requested; a granted right that is not requested is never a
  // reason to refuse.
  if ((requested.control && !control) || (requested.audio && !audio) || (requested.clipboard && !clipboard))
    return false;
  // File transfer also needs the same folder, compared as optionals: a grant with folder "/a" and
  // a request naming no folder differ, so the request is refused.
  if (requested.fileTransfer && (!fileTransfer || requested.receivingFolder != receivingFolder)) return false;
  // A requested microphone must match both destination and device exactly; a request without one
  // passes whatever the grant stores.
  if (requested.microphone &&
      (requested.microphone != microphone || requested.microphoneDeviceUID != microphoneDeviceUID))
    return false;
  return true;
}

Json TrustedAccess::toJson() const {
  Json out = Json::object();
  out["control"] = control;
  out["audio"] = audio;
  out["clipboard"] = clipboard;
  out["fileTransfer"] = fileTransfer;
  out["displayID"] = displayID;
  // Optional keys are left out when absent, matching the optional reads in fromJson.
  if (allDisplays) out["allDisplays"] = *allDisplays;
  if (receivingFolder) out["receivingFolder"] = *receivingFolder;
  if (microphone) out["microphone"] = session::toJson(*microphone);
  if (microphoneDeviceUID) out["microphoneDeviceUID"] = *microphoneDeviceUID;
  return out;
}

std::optional<TrustedAccess> TrustedAccess::fromJson(const Json& value) {
  JsonReader r(value);
  const auto control = r.requiredBool("control");
  const auto audio = r.requiredBool("audio");
  const auto clipboard = r.requiredBool("clipboard");
  const auto fileTransfer = r.requiredBool("fileTransfer");
  // Bounded to the uint32 range, so the cast below cannot wrap.
  const auto displayID = r.requiredInt("displayID", 0, std::numeric_limits<std::uint32_t>::max());
  TrustedAccess access;
  access.allDisplays = r.optionalBool("allDisplays");
  access.receivingFolder = r.optionalString("receivingFolder");
  access.microphone = r.optional("microphone", &remoteMicrophoneDestinationFromJson);
  access.microphoneDeviceUID = r.optionalString("microphoneDeviceUID");
  // All reads happen before this single check, so every bad field is recorded; the required values
  // are dereferenced only after it passes.
  if (!r.ok()) return std::nullopt;
  access.control = *control;
  access.audio = *audio;
  access.clipboard = *clipboard;
  access.fileTransfer = *fileTransfer;
  access.displayID = static_cast<std::uint32_t>(*displayID);
  return access;
}

std::expected<TrustedDeviceGrant, TrustGrantError> TrustedDeviceGrant::make(
    const SignalConnection& connection, std::string_view accountID, std::string_view hostID,
    std::string_view hostPublicKey, double now, TrustedAccess access) {
  // The envelope is opened first, so its own SignalOpenError reaches the caller unchanged; every
  // check after it answers invalidInvitation.
  const auto opened = connection.request.open(
      requestExpectation(accountID, hostID, connection.clientID, connection.requestID, std::nullopt), now);
  if (!opened) return std::unexpected(opened.error());
  const auto refuse = std::unexpected(ProtocolFailure::invalidInvitation);
  if (!isIdentifierText(accountID) || !isIdentifierText(hostID) || !isIdentifierText(connection.clientID) ||
      !isIdentifierText(connection.requestID))
    return refuse;
  // A NaN or infinite now is refused, so a made grant's createdAt is always finite.
  if (!std::isfinite(now)) return refuse;
  const SignalBody& body = opened->body;
  // Only a viewer that asked for a persistent identity and gave a name of 1 to 128 bytes can be
  // granted.
  if (body.persistentIdentity != true) return refuse;
  if (!body.clientName || body.clientName->empty() || body.clientName->size() > kMaxTrustedDeviceNameBytes)
    return refuse;
  // The connection's hostID must already be lower case: for hostID "AB", only a connection whose
  // hostID is "ab" passes.
  const std::string host = lowercased(hostID);
  if (connection.hostID != host) return refuse;
  if (!isP256PublicKeyText(hostPublicKey)) return refuse;

  TrustedDeviceGrant grant;
  // Each grant gets a new upper-case UUID, so granting the same device twice gives two records
  // with different ids.
  grant.id = newRecordID();
  grant.accountID = lowercased(accountID);
  grant.hostID = host;
  grant.hostPublicKey = std::string(hostPublicKey);
  grant.clientID = connection.clientID;
  // The key that signed this request is stored; authorizes later requires it to have signed the
  // new request.
  grant.clientPublicKey = connection.request.publicKey;
  grant.name = *body.clientName;
  grant.access = std::move(access);
  grant.createdAt = now;
  return grant;
}

bool TrustedDeviceGrant::authorizes(const SignalConnection& connection, std::string_view expectedAccountID,
                                    std::string_view expectedHostID, std::string_view currentHostPublicKey,
                                    double now, const TrustedAccess& requested) const {
  // Only version 1 records are honoured, so a decoded record of any other version never
  // authorizes.
  if (version != 1) return false;
  // Stored ids are lower case, so the expected ids are lowered before comparing; the host key is
  // compared as exact text.
  if (accountID != lowercased(expectedAccountID) || hostID != lowercased(expectedHostID)) return false;
  if (hostPublicKey != currentHostPublicKey) return false;
  if (clientID != connection.clientID || connection.hostID != hostID) return false;
  if (!access.permits(requested)) return false;
  if (!isPendingState(connection.state)) return false;
  // The stored key, not the one the new envelope carries, must have signed the request.
  const auto opened = connection.request.open(
      requestExpectation(expectedAccountID, expectedHostID, clientID, connection.requestID, clientPublicKey),
      now);
  // A request that no longer asks for a persistent identity is not let in, even when its envelope
  // opens.
  return opened && opened->body.persistentIdentity == true;
}

Json TrustedDeviceGrant::toJson() const {
  return Json{{"version", version},
              {"id", id},
              {"accountID", accountID},
              {"hostID", hostID},
              {"hostPublicKey", hostPublicKey},
              {"clientID", clientID},
              {"clientPublicKey", clientPublicKey},
              {"name", name},
              {"access", access.toJson()},
              {"createdAt", createdAt}};
}

std::optional<TrustedDeviceGrant> TrustedDeviceGrant::fromJson(const Json& value) {
  JsonReader r(value);
  TrustedDeviceGrant grant;
  // Any integer decodes as the version; authorizes, not decoding, rejects values other than 1.
  const auto version = r.requiredInt("version");
  auto id = readRecordID(r);
  auto accountID = r.requiredString("accountID");
  auto hostID = r.requiredString("hostID");
  auto hostPublicKey = r.requiredString("hostPublicKey");
  auto clientID = r.requiredString("clientID");
  auto clientPublicKey = r.requiredString("clientPublicKey");
  auto name = r.requiredString("name");
  // A nested access object that fails its own fromJson makes the whole grant fail.
  auto access = r.required("access", &TrustedAccess::fromJson);
  const auto createdAt = r.requiredDouble("createdAt");
  if (!r.ok()) return std::nullopt;
  grant.version = *version;
  grant.id = std::move(*id);
  grant.accountID = std::move(*accountID);
  grant.hostID = std::move(*hostID);
  grant.hostPublicKey = std::move(*hostPublicKey);
  grant.clientID = std::move(*clientID);
  grant.clientPublicKey = std::move(*clientPublicKey);
  grant.name = std::move(*name);
  grant.access = std::move(*access);
  grant.createdAt = *createdAt;
  return grant;
}

USBTrustedDevice USBTrustedDevice::make(std::string clientID, std::string clientPublicKey,
                                        std::string hostPublicKey, std::string name, bool allowsAudio) {
  return USBTrustedDevice{
      newRecordID(),   std::move(clientID), std::move(clientPublicKey), std::move(hostPublicKey),
      std::move(name), allowsAudio};
}

bool USBTrustedDevice::matches(std::string_view otherClientID, std::string_view otherClientPublicKey,
                               std::string_view otherHostPublicKey, bool audioWanted) const {
  // Ids and keys are compared as exact text; when audioWanted is false, allowsAudio does not
  // matter.
  return clientID == otherClientID && clientPublicKey == otherClientPublicKey &&
         hostPublicKey == otherHostPublicKey && (!audioWanted || allowsAudio);
}

Json USBTrustedDevice::toJson() const {
  return Json{{"id", id},
              {"clientID", clientID},
              {"clientPublicKey", clientPublicKey},
              {"hostPublicKey", hostPublicKey},
              {"name", name},
              {"allowsAudio", allowsAudio}};
}

std::optional<USBTrustedDevice> USBTrustedDevice::fromJson(const Json& value) {
  JsonReader r(value);
  // The id goes through the same identifier check as a grant's id.
  auto id = readRecordID(r);
  auto clientID = r.requiredString("clientID");
  auto clientPublicKey = r.requiredString("clientPublicKey");
  auto hostPublicKey = r.requiredString("hostPublicKey");
  auto name = r.requiredString("name");
  const auto allowsAudio = r.requiredBool("allowsAudio");
  if (!r.ok()) return std::nullopt;
  return USBTrustedDevice{
      std::move(*id),   std::move(*clientID), std::move(*clientPublicKey), std::move(*hostPublicKey),
      std::move(*name), *allowsAudio};
}

}  // namespace varnex::session
