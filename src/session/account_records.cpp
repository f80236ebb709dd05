/*
 * Decodes and encodes, as JSON, the account service's token reply, the stored session and the two
 * stored trust lists. Each decoder reads every field through a JsonReader and checks ok() once at
 * the end, so one missing or mistyped field refuses the whole value. Both trust-list decoders
 * share one template. It checks size, JSON shape, each record, count and case-folded id uniqueness
 * in that order, and the first failed check names the fault.
 */
#include "session/account_records.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <utility>

namespace varnex::session {
namespace {

// id is required and email optional, so a user object without email still decodes.
std::optional<AccountTokenUser> userFromJson(const Json& value) {
  JsonReader r(value);
  auto id = r.requiredString("id");
  auto email = r.optionalString("email");
  if (!r.ok()) return std::nullopt;
  return AccountTokenUser{std::move(*id), std::move(email)};
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <class Record>
std::expected<std::vector<Record>, TrustListFault> decodeList(std::string_view bytes, std::size_t maxBytes) {
  // The byte limit is checked before parsing, so oversized input is never parsed.
  if (bytes.size() > maxBytes) return std::unexpected(TrustListFault::tooLarge);
  const auto json = parseJson(bytes);
  if (!json || !json->is_array()) return std::unexpected(TrustListFault::unreadable);
  std::vector<Record> records;
  // Reserves room for at most 33 records, so a huge array cannot force a large allocation up
  // front.
  records.reserve(std::min(json->size(), kMaxTrustedDevices + 1));
  for (const auto& element : *json) {
    auto record = Record::fromJson(element);
    // One bad element refuses the whole list, and this comes before the count check: 40 entries
    // with one unreadable give unreadable, not tooMany.
    if (!record) return std::unexpected(TrustListFault::unreadable);
    records.push_back(std::move(*record));
  }
  if (records.size() > kMaxTrustedDevices) return std::unexpected(TrustListFault::tooMany);
  std::set<std::string> ids;
  for (const auto& record : records)
    if (!ids.insert(lowercase(record.id)).second) return std::unexpected(TrustListFault::duplicateIDs);
  return records;
}

template <class Record>
std::expected<std::string, JsonEncodingFailure> encodeList(const std::vector<Record>& records) {
  Json array = Json::array();
  for (const auto& record : records) array.push_back(record.toJson());
  return encodeJson(array);
}

}  // namespace

Json AccountSession::toJson() const {
  Json user_ = Json{{"id", user.id}};
  // email is written only when present, matching the optional read in userFromJson.
  if (user.email) user_["email"] = *user.email;
  return Json{{"access_token", accessToken},
              {"refresh_token", refreshToken},
              {"expires_in", expiresIn},
              {"user", std::move(user_)}};
}

std::optional<AccountSession> AccountSession::fromJson(const Json& value) {
  JsonReader r(value);
  auto accessToken = r.requiredString("access_token");
  auto refreshToken = r.requiredString("refresh_token");
  const auto expiresIn = r.requiredDouble("expires_in");
  auto user = r.required("user", userFromJson);
  // ok() is tested first, so *expiresIn is dereferenced only after a successful read; an infinite
  // or NaN expiry is refused.
  if (!r.ok() || !std::isfinite(*expiresIn)) return std::nullopt;
  return AccountSession{std::move(*accessToken), std::move(*refreshToken), *expiresIn, std::move(*user)};
}

std::optional<AccountSession> AccountSession::decode(std::string_view bytes) {
  const auto json = parseJson(bytes);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

std::expected<std::string, JsonEncodingFailure> StoredSession::encode() const {
  // expiresAt is written relative to 2001: 1,000,000,000 in memory becomes 21,692,800, and decode
  // adds the offset back.
  return encodeJson(Json{{"session", session.toJson()}, {"expiresAt", expiresAt - kSecondsFrom1970To2001}});
}

std::optional<StoredSession> StoredSession::decode(std::string_view bytes) {
  const auto json = parseJson(bytes);
  if (!json) return std::nullopt;
  JsonReader r(*json);
  auto session = r.required("session", AccountSession::fromJson);
  const auto expiresAt = r.requiredDouble("expiresAt");
  if (!r.ok() || !std::isfinite(*expiresAt)) return std::nullopt;
  return StoredSession{std::move(*session), *expiresAt + kSecondsFrom1970To2001};
}

std::expected<std::vector<TrustedDeviceGrant>, TrustListFault> decodeTrustedDeviceList(
    std::string_view bytes) {
  return decodeList<TrustedDeviceGrant>(bytes, kMaxTrustedDeviceListBytes);
}

std::expected<std::vector<USBTrustedDevice>, TrustListFault> decodeUSBTrustedDeviceList(
    std::string_view bytes) {
  return decodeList<USBTrustedDevice>(bytes, kMaxUSBTrustedDeviceListBytes);
}

std::expected<std::string, JsonEncodingFailure> encodeTrustedDeviceList(
    const std::vector<TrustedDeviceGrant>& grants) {
  return encodeList(grants);
}

std::expected<std::string, JsonEncodingFailure> encodeUSBTrustedDeviceList(
    const std::vector<USBTrustedDevice>& devices) {
  return encodeList(devices);
}

}  // namespace varnex::session
