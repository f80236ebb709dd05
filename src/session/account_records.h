#pragma once

#include "session/json.h"
#include "session/trust_records.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The account service's token reply, the session kept between launches, and the stored lists of
// trusted devices, decoded from the bytes the service or the secret store hands back. Plain values:
// the account layer turns a refusal here into its own error.
namespace varnex::session {

// Seconds between 1970-01-01 and 2001-01-01 (UTC): the stored session's expiry counts from 2001.
inline constexpr double kSecondsFrom1970To2001 = 978'307'200;

struct AccountTokenUser {
  std::string id;  // kept exactly as the service sent it, letter case included
  std::optional<std::string> email;

  friend bool operator==(const AccountTokenUser&, const AccountTokenUser&) = default;
};

// The reply of the service's sign-in, token exchange and refresh endpoints. All four members are
// required; unknown keys are ignored.
struct AccountSession {
  std::string accessToken;
  std::string refreshToken;
  double expiresIn = 0;  // seconds; any JSON number
  AccountTokenUser user;

  friend bool operator==(const AccountSession&, const AccountSession&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<AccountSession> fromJson(const Json& value);
  [[nodiscard]] static std::optional<AccountSession> decode(std::string_view bytes);
};

// What the "session" item holds: the reply as received and the moment its access token expires.
struct StoredSession {
  AccountSession session;
  double expiresAt = 0;  // seconds since 1970 in memory; written as seconds since 2001

  friend bool operator==(const StoredSession&, const StoredSession&) = default;

  [[nodiscard]] std::expected<std::string, JsonEncodingFailure> encode() const;
  [[nodiscard]] static std::optional<StoredSession> decode(std::string_view bytes);
};

// Limits of the stored trust lists, checked on every read.
inline constexpr std::size_t kMaxTrustedDeviceListBytes = 131'072;
inline constexpr std::size_t kMaxUSBTrustedDeviceListBytes = 65'536;
inline constexpr std::size_t kMaxTrustedDevices = 32;

// Why a stored trust list was refused.
enum class TrustListFault {
  tooLarge,      // more bytes than the list's limit
  unreadable,    // not a JSON array of the record
  tooMany,       // more than 32 entries
  duplicateIDs,  // two entries with the same id (letter case ignored)
};

[[nodiscard]] std::expected<std::vector<TrustedDeviceGrant>, TrustListFault> decodeTrustedDeviceList(
    std::string_view bytes);
[[nodiscard]] std::expected<std::vector<USBTrustedDevice>, TrustListFault> decodeUSBTrustedDeviceList(
    std::string_view bytes);
[[nodiscard]] std::expected<std::string, JsonEncodingFailure> encodeTrustedDeviceList(
    const std::vector<TrustedDeviceGrant>& grants);
[[nodiscard]] std::expected<std::string, JsonEncodingFailure> encodeUSBTrustedDeviceList(
    const std::vector<USBTrustedDevice>& devices);

}  // namespace varnex::session
