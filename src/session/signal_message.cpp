/*
 * Converts signalling messages, their bodies and the trust claim to JSON and back, builds new
 * messages, and reads the wall clock. make lower-cases the identifiers, adds a fresh nonce and
 * sets the expiry from the action's lifetime. decode separates text that is not JSON from JSON
 * with the wrong structure, and SignedSignal::open reports those two cases.
 */
#include "session/signal_message.h"

#include "session/identifier.h"
#include "session/text.h"

#include <chrono>

namespace varnex::session {

Json USBDisplayTrustClaim::toJson() const {
  Json out = Json::object();
  out["expectedHostKey"] = expectedHostKey;
  // When accountID is absent it is left out, so the claim can carry the expected key alone.
  if (accountID) out["accountID"] = *accountID;
  return out;
}

std::optional<USBDisplayTrustClaim> USBDisplayTrustClaim::fromJson(const Json& value) {
  JsonReader r(value);
  auto key = r.requiredString("expectedHostKey");
  auto account = r.optionalString("accountID");
  if (!r.ok()) return std::nullopt;
  return USBDisplayTrustClaim{std::move(*key), std::move(account)};
}

Json SignalBody::toJson() const {
  Json out = Json::object();
  // Writes a field only when the optional holds a value. A false boolean is still written, so
  // false and absent stay distinct.
  const auto put = [&out](const char* key, const auto& field) {
    if (field) out[key] = *field;
  };
  put("trickle", trickle);
  put("directOnly", directOnly);
  put("trustedReconnect", trustedReconnect);
  put("preferTailscale", preferTailscale);
  // The availability travels as its raw text, not through put, because its JSON form is a string.
  if (usbDisplay) out["usbDisplay"] = rawValue(*usbDisplay);
  put("usbMediaDatagrams", usbMediaDatagrams);
  if (usbTrust) out["usbTrust"] = usbTrust->toJson();
  put("extendedDisplayAvailable", extendedDisplayAvailable);
  if (extendedDisplaySize) out["extendedDisplaySize"] = extendedDisplaySize->toJson();
  // An empty candidate list gives an empty array rather than no key.
  if (candidates) {
    Json list = Json::array();
    for (const auto& candidate : *candidates) list.push_back(candidate.toJson());
    out["candidates"] = std::move(list);
  }
  put("descriptionHash", descriptionHash);
  put("clientName", clientName);
  put("description", description);
  put("offerHash", offerHash);
  put("answerHash", answerHash);
  put("persistentIdentity", persistentIdentity);
  return out;
}

std::optional<SignalBody> SignalBody::fromJson(const Json& value) {
  JsonReader r(value);
  SignalBody body;
  body.trickle = r.optionalBool("trickle");
  body.directOnly = r.optionalBool("directOnly");
  body.trustedReconnect = r.optionalBool("trustedReconnect");
  body.preferTailscale = r.optionalBool("preferTailscale");
  if (auto raw = r.optionalString("usbDisplay")) {
    // Unknown text gives nullopt, and require then makes the whole body fail just as a mistyped
    // value would.
    body.usbDisplay = usbDisplayAvailability(*raw);
    r.require(body.usbDisplay.has_value());  // an unknown availability text is the wrong value type
  }
  body.usbMediaDatagrams = r.optionalBool("usbMediaDatagrams");
  body.usbTrust = r.optional("usbTrust", USBDisplayTrustClaim::fromJson);
  body.extendedDisplayAvailable = r.optionalBool("extendedDisplayAvailable");
  body.extendedDisplaySize = r.optional("extendedDisplaySize", AdaptiveDesktopSize::fromJson);
  body.candidates = r.optionalList("candidates", SignalCandidate::fromJson);
  body.descriptionHash = r.optionalString("descriptionHash");
  body.clientName = r.optionalString("clientName");
  body.description = r.optionalString("description");
  body.offerHash = r.optionalString("offerHash");
  body.answerHash = r.optionalString("answerHash");
  body.persistentIdentity = r.optionalBool("persistentIdentity");
  if (!r.ok()) return std::nullopt;
  return body;
}

double SignalMessage::lifetime(std::string_view action) {
  // A "request" built at 1000 expires at 1300; an "offer" built at the same time expires at 1060.
  return action == "request" || action == "candidate" ? kLongLifetime : kShortLifetime;
}

SignalMessage SignalMessage::make(std::string action, std::string actor, std::string_view accountID,
                                  std::string_view hostID, std::optional<std::string_view> clientID,
                                  std::optional<std::string_view> requestID, SignalBody body, double now) {
  SignalMessage message;
  // The lifetime is read before action is moved from, because the move leaves action unspecified.
  message.expiresAt = now + lifetime(action);
  message.action = std::move(action);
  message.actor = std::move(actor);
  // open lower-cases the expected ids too, so lower-casing here lets the two match.
  message.accountID = lowercased(accountID);
  message.hostID = lowercased(hostID);
  if (clientID) message.clientID = lowercased(*clientID);
  if (requestID) message.requestID = lowercased(*requestID);
  // Each message gets a fresh nonce, so two messages that are otherwise equal still produce
  // different payloads.
  message.nonce = makeLowercaseUUID();
  message.body = std::move(body);
  return message;
}

SignalMessage SignalMessage::make(std::string action, std::string actor, std::string_view accountID,
                                  std::string_view hostID, std::optional<std::string_view> clientID,
                                  std::optional<std::string_view> requestID, SignalBody body) {
  // The overload that takes now explicitly lets a caller fix the time; this one uses the current
  // wall clock.
  return make(std::move(action), std::move(actor), accountID, hostID, clientID, requestID, std::move(body),
              wallClockNow());
}

Json SignalMessage::toJson() const {
  Json out = Json::object();
  out["version"] = version;
  out["purpose"] = purpose;
  out["action"] = action;
  out["actor"] = actor;
  out["accountID"] = accountID;
  out["hostID"] = hostID;
  if (clientID) out["clientID"] = *clientID;
  if (requestID) out["requestID"] = *requestID;
  out["nonce"] = nonce;
  // Written as a JSON number of seconds, with any fraction kept.
  out["expiresAt"] = expiresAt;
  out["body"] = body.toJson();
  return out;
}

std::optional<SignalMessage> SignalMessage::fromJson(const Json& value) {
  JsonReader r(value);
  // Any integer version is accepted here; equality with kVersion is checked only when an envelope
  // is opened.
  auto version = r.requiredInt("version");
  auto purpose = r.requiredString("purpose");
  auto action = r.requiredString("action");
  auto actor = r.requiredString("actor");
  auto accountID = r.requiredString("accountID");
  auto hostID = r.requiredString("hostID");
  auto clientID = r.optionalString("clientID");
  auto requestID = r.optionalString("requestID");
  auto nonce = r.requiredString("nonce");
  auto expiresAt = r.requiredDouble("expiresAt");
  auto body = r.required("body", SignalBody::fromJson);
  if (!r.ok()) return std::nullopt;
  // Fields are given in declaration order. An absent clientID or requestID stays absent.
  return SignalMessage{
      *version,           std::move(*purpose), std::move(*action),   std::move(*actor), std::move(*accountID),
      std::move(*hostID), std::move(clientID), std::move(requestID), std::move(*nonce), *expiresAt,
      std::move(*body)};
}

std::expected<SignalMessage, SignalDecodingFailure> SignalMessage::decode(std::string_view jsonText) {
  const auto json = parseJson(jsonText);
  // Text that does not parse is reported apart from well-formed JSON that lacks keys.
  if (!json) return std::unexpected(SignalDecodingFailure::malformedJson);
  auto message = fromJson(*json);
  if (!message) return std::unexpected(SignalDecodingFailure::invalidStructure);
  return std::move(*message);
}

double wallClockNow() {
  // Fractional seconds since the system_clock epoch, which C++20 fixes as the Unix epoch.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace varnex::session
