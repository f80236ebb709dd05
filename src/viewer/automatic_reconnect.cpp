/*
 * Builds, checks, writes and reads back the viewer's remembered reconnect target as JSON text, and
 * hands out one matching online host per foreground period. A target is checked with isValid
 * whenever it is made, decoded, encoded or matched, and claim sets the attempted flag only when it
 * returns a host.
 */
#include "viewer/automatic_reconnect.h"

#include "session/base64.h"
#include "session/identifier.h"
#include "session/json.h"
#include "session/p256.h"
#include "session/text.h"
#include "viewer/utf8_repair.h"

#include <cstdint>

namespace varnex::viewer {

// Identifiers are lowercased here, while decode keeps them as stored.
std::optional<AutomaticReconnectTarget> AutomaticReconnectTarget::make(std::string_view accountID,
                                                                       const session::RegisteredHost& host) {
  AutomaticReconnectTarget target{session::lowercased(accountID), session::lowercased(host.id), host.name,
                                  host.public_key};
  if (!target.isValid()) return std::nullopt;
  return target;
}

// A valid target has identifier text for both ids, a name of 1 to 128 bytes without control
// characters, and a key of at most 1024 characters that decodes from base64 to P-256 DER.
bool AutomaticReconnectTarget::isValid() const {
  if (!session::isIdentifierText(accountID) || !session::isIdentifierText(hostID)) return false;
  if (hostName.empty() || hostName.size() > kMaxHostNameBytes) return false;
  if (session::containsControlCharacter(hostName)) return false;
  // The length first, so an oversized key is never decoded.
  if (publicKey.size() > kMaxPublicKeyBytes) return false;
  const auto der = session::base64Decode(publicKey);
  if (!der) return false;
  return session::P256PublicKey::fromDer(*der).has_value();
}

bool AutomaticReconnectTarget::matches(const session::RegisteredHost& host,
                                       std::string_view givenAccount) const {
  // The stored identifiers are compared with the lowercased given ones, so a target whose stored
  // ids keep uppercase letters never matches.
  return isValid() && session::lowercased(givenAccount) == accountID &&
         session::lowercased(host.id) == hostID && host.public_key == publicKey;
}

std::string AutomaticReconnectTarget::encoded() const {
  if (!isValid()) return {};
  const session::Json object{
      {"accountID", accountID}, {"hostID", hostID}, {"hostName", hostName}, {"publicKey", publicKey}};
  const auto compact = session::encodeJson(object);
  if (!compact) return {};
  // The stored form escapes "/" (every one of which sits inside a string) as viewers have always
  // written it, so texts stored before and after compare equal.
  std::string text;
  text.reserve(compact->size() + 16);
  // For example, a key fragment ab/c is written as ab\/c; the size limit is checked after this
  // escaping.
  for (const char c : *compact) {
    if (c == '/') text += '\\';
    text += c;
  }
  if (text.size() > kMaxJsonBytes) return {};
  return repairedUtf8String(reinterpret_cast<const std::uint8_t*>(text.data()),
                            reinterpret_cast<const std::uint8_t*>(text.data() + text.size()));
}

std::optional<AutomaticReconnectTarget> AutomaticReconnectTarget::decode(std::string_view text) {
  // Oversized text is refused before parsing; any required key the reader cannot read gives
  // nullopt.
  if (text.size() > kMaxJsonBytes) return std::nullopt;
  const auto json = session::parseJson(text);
  if (!json) return std::nullopt;
  session::JsonReader reader(*json);
  auto account = reader.requiredString("accountID");
  auto host = reader.requiredString("hostID");
  auto name = reader.requiredString("hostName");
  auto key = reader.requiredString("publicKey");
  if (!reader.ok()) return std::nullopt;
  AutomaticReconnectTarget target{std::move(*account), std::move(*host), std::move(*name), std::move(*key)};
  if (!target.isValid()) return std::nullopt;
  return target;
}

std::optional<session::RegisteredHost> AutomaticReconnectState::claim(
    const std::optional<AutomaticReconnectTarget>& target, std::span<const session::RegisteredHost> hosts,
    const std::optional<std::string>& accountID, const ReconnectConditions& conditions) {
  // The conditions are checked first, so a blocked or connected viewer never consumes the attempt.
  if (!conditions.enabled || !conditions.active || conditions.blocked || conditions.hasConnection) return {};
  if (!accountID || attempted || !target || hosts.empty()) return {};
  // Hosts are scanned in order and offline ones are skipped; with an offline match listed before
  // an online one, the online one is returned.
  for (const auto& host : hosts) {
    if (!host.online) continue;
    if (target->matches(host, *accountID)) {
      attempted = true;
      return host;
    }
  }
  return {};
}

}  // namespace varnex::viewer
