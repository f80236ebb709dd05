// The stored trust lists of the account store: devices approved through the account, devices approved
// over a USB cable, and the host key remembered for the cable route.
#include "account/lower_case.h"
#include "account/service_account_store.h"

#include "session/base64.h"
#include "session/identifier.h"
#include "session/text.h"

#include <QString>
#include <QStringDecoder>

#include <algorithm>

namespace varnex::account {
namespace {

using session::bytesOf;

// The byte limit is passed in because the account list and the cable list are checked against
// different limits.
std::string faultText(session::TrustListFault fault, std::size_t maxBytes) {
  switch (fault) {
    case session::TrustListFault::tooLarge:
      return "it is larger than " + std::to_string(maxBytes) + " bytes";
    case session::TrustListFault::unreadable:
      return "it is not a readable list of devices";
    case session::TrustListFault::tooMany:
      return "it holds more than " + std::to_string(session::kMaxTrustedDevices) + " devices";
    case session::TrustListFault::duplicateIDs:
      return "it holds two entries with the same identifier";
  }
  // Reached only for a value outside the listed faults.
  return {};
}

AccountError damagedList(std::string item, session::TrustListFault fault, std::size_t maxBytes) {
  AccountError error = AccountError::of(AccountErrorKind::damagedTrustList);
  error.item = std::move(item);
  error.detail = faultText(fault, maxBytes);
  return error;
}

// Shared error values returned by the checks below.
const auto kRejected = std::unexpected(AccountError::of(AccountErrorKind::rejected));
const auto kStorage = std::unexpected(AccountError::of(AccountErrorKind::storage));

// The item depends only on the host, not on the signed-in user: the cable list outlives sign-outs.
std::string usbListItem(std::string_view hostID) { return "usb-trusted-devices:" + lowerCase(hostID); }

}  // namespace

std::expected<std::string, AccountError> ServiceAccountStore::trustedDevicesAccount(
    std::string_view hostID) const {
  if (!user_ || !session::isIdentifierText(hostID)) return kRejected;
  // The item name joins the user and host ids, so each account keeps its own list for each host.
  return "trusted-devices:" + lowerCase(user_->id) + ":" + lowerCase(hostID);
}

std::expected<std::vector<session::TrustedDeviceGrant>, AccountError> ServiceAccountStore::trustedDevices(
    std::string_view hostID) {
  auto item = trustedDevicesAccount(hostID);
  if (!item) return std::unexpected(item.error());
  auto data = readItem(*item);
  if (!data) return std::unexpected(data.error());
  // No stored item is an empty list, not an error.
  if (!*data) return std::vector<session::TrustedDeviceGrant>{};
  auto grants = session::decodeTrustedDeviceList(
      std::string_view(reinterpret_cast<const char*>((*data)->data()), (*data)->size()));
  // A list that does not decode is reported as damaged, with the item name and the fault, and is
  // left as it is.
  if (!grants)
    return std::unexpected(damagedList(*item, grants.error(), session::kMaxTrustedDeviceListBytes));
  return std::move(*grants);
}

std::expected<std::optional<session::TrustedDeviceGrant>, AccountError> ServiceAccountStore::trustedGrant(
    const session::SignalConnection& connection, std::string_view hostID,
    const session::TrustedAccess& access, bool followsHostSettings) {
  if (!user_) return kRejected;
  auto hostKey = identityPublicKey("host");
  if (!hostKey) return std::unexpected(hostKey.error());
  auto grants = trustedDevices(hostID);
  if (!grants) return std::unexpected(grants.error());
  const double now = time_.wallTime();
  for (auto& grant : *grants) {
    // When following the host's settings, each grant is checked against the access it stores
    // rather than the access the caller asks for.
    const session::TrustedAccess& requested = followsHostSettings ? grant.access : access;
    // The first grant that authorizes the connection, in list order, is returned.
    if (grant.authorizes(connection, user_->id, hostID, *hostKey, now, requested)) return std::move(grant);
  }
  // No matching grant is an empty result, not an error.
  return std::optional<session::TrustedDeviceGrant>{};
}

std::expected<void, AccountError> ServiceAccountStore::trustDevice(
    const session::SignalConnection& connection, std::string_view hostID,
    const session::TrustedAccess& access) {
  if (!user_) return kRejected;
  auto hostKey = identityPublicKey("host");
  if (!hostKey) return std::unexpected(hostKey.error());
  auto grant =
      session::TrustedDeviceGrant::make(connection, user_->id, hostID, *hostKey, time_.wallTime(), access);
  if (!grant) return kRejected;
  auto grants = trustedDevices(hostID);
  if (!grants) return std::unexpected(grants.error());
  // An earlier grant for the same client id and key is replaced, not kept alongside the new one.
  std::erase_if(*grants, [&](const auto& stored) {
    return stored.clientID == grant->clientID && stored.clientPublicKey == grant->clientPublicKey;
  });
  // Checked after the old entry is dropped, so approving a known device again works in a full
  // list, while a new device fails with a storage error.
  if (grants->size() >= session::kMaxTrustedDevices) return kStorage;
  grants->push_back(std::move(*grant));
  auto item = trustedDevicesAccount(hostID);
  if (!item) return std::unexpected(item.error());
  const auto encoded = session::encodeTrustedDeviceList(*grants);
  if (!encoded) return kRejected;
  return writeItem(bytesOf(*encoded), *item);
}

std::expected<void, AccountError> ServiceAccountStore::removeTrustedDevice(std::string_view grantID,
                                                                           std::string_view hostID) {
  auto grants = trustedDevices(hostID);
  if (!grants) return std::unexpected(grants.error());
  // Ids are compared through `lowerCase` on both sides. An id that matches nothing leaves the list
  // unchanged, and it is still written back.
  std::erase_if(*grants, [&](const auto& grant) { return lowerCase(grant.id) == lowerCase(grantID); });
  auto item = trustedDevicesAccount(hostID);
  if (!item) return std::unexpected(item.error());
  const auto encoded = session::encodeTrustedDeviceList(*grants);
  if (!encoded) return kRejected;
  return writeItem(bytesOf(*encoded), *item);
}

std::expected<std::optional<session::TrustedDeviceGrant>, AccountError> ServiceAccountStore::findTrustedGrant(
    std::string_view accountID, std::string_view hostID, std::string_view hostPublicKey,
    std::string_view clientID, std::string_view clientPublicKey, bool audioWanted) {
  // A request for another account gets no grant rather than an error.
  if (!user_ || lowerCase(user_->id) != lowerCase(accountID))
    return std::optional<session::TrustedDeviceGrant>{};
  auto grants = trustedDevices(hostID);
  if (!grants) return std::unexpected(grants.error());
  for (auto& grant : *grants) {
    // Only version 1 grants that cover all displays qualify; audio is needed only when it is
    // wanted. Account and host ids are compared with their `lowerCase` forms, keys and the client
    // id exactly.
    if (grant.version == 1 && grant.accountID == lowerCase(accountID) && grant.hostID == lowerCase(hostID) &&
        grant.hostPublicKey == hostPublicKey && grant.clientID == clientID &&
        grant.clientPublicKey == clientPublicKey && grant.access.allDisplays.value_or(false) &&
        (!audioWanted || grant.access.audio))
      return std::move(grant);
  }
  return std::optional<session::TrustedDeviceGrant>{};
}

std::expected<void, AccountError> ServiceAccountStore::resetTrustedDevices(std::string_view hostID) {
  auto item = trustedDevicesAccount(hostID);
  if (!item) return std::unexpected(item.error());
  // Once removed, the next read gives an empty list.
  return removeItem(*item);
}

std::expected<std::vector<session::USBTrustedDevice>, AccountError> ServiceAccountStore::usbTrustedDevices(
    std::string_view hostID) {
  // Cable lists are keyed by host alone, so no signed-in user is needed.
  if (!session::isIdentifierText(hostID)) return kRejected;
  const std::string item = usbListItem(hostID);
  auto data = readItem(item);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::vector<session::USBTrustedDevice>{};
  auto devices = session::decodeUSBTrustedDeviceList(
      std::string_view(reinterpret_cast<const char*>((*data)->data()), (*data)->size()));
  if (!devices)
    return std::unexpected(damagedList(item, devices.error(), session::kMaxUSBTrustedDeviceListBytes));
  return std::move(*devices);
}

std::expected<void, AccountError> ServiceAccountStore::trustUSBDevice(const session::USBTrustedDevice& device,
                                                                      std::string_view hostID) {
  auto devices = usbTrustedDevices(hostID);
  if (!devices) return std::unexpected(devices.error());
  std::erase_if(*devices, [&](const auto& stored) {
    return stored.clientID == device.clientID && stored.clientPublicKey == device.clientPublicKey;
  });
  // The same device limit as the account list, checked after the same replacement of an earlier
  // entry.
  if (devices->size() >= session::kMaxTrustedDevices) return kStorage;
  devices->push_back(device);
  return saveUSBTrustedDevices(*devices, hostID);
}

std::expected<void, AccountError> ServiceAccountStore::saveUSBTrustedDevices(
    const std::vector<session::USBTrustedDevice>& devices, std::string_view hostID) {
  const auto encoded = session::encodeUSBTrustedDeviceList(devices);
  if (!encoded) return kRejected;
  return writeItem(bytesOf(*encoded), usbListItem(hostID));
}

std::expected<void, AccountError> ServiceAccountStore::removeUSBTrustedDevice(std::string_view deviceID,
                                                                              std::string_view hostID) {
  auto devices = usbTrustedDevices(hostID);
  if (!devices) return std::unexpected(devices.error());
  std::erase_if(*devices, [&](const auto& device) { return lowerCase(device.id) == lowerCase(deviceID); });
  return saveUSBTrustedDevices(*devices, hostID);
}

std::expected<void, AccountError> ServiceAccountStore::resetUSBTrustedDevices(std::string_view hostID) {
  if (!session::isIdentifierText(hostID)) return kRejected;
  return removeItem(usbListItem(hostID));
}

std::expected<std::optional<std::string>, AccountError> ServiceAccountStore::usbHostKey(
    std::string_view hostID) {
  // An invalid host id means no known key, not an error.
  if (!session::isIdentifierText(hostID)) return std::optional<std::string>{};
  auto data = readItem("usb-host:" + lowerCase(hostID));
  if (!data) return std::unexpected(data.error());
  // A stored value over the size limit is treated as no key.
  if (!*data || (*data)->size() > kMaxUSBHostKeyBytes) return std::optional<std::string>{};
  const QByteArray bytes(reinterpret_cast<const char*>((*data)->data()),
                         static_cast<qsizetype>((*data)->size()));
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8(bytes);
  // Text that is not valid UTF-8 is treated as no key. The decoded text is only checked, not
  // returned.
  if (utf8.hasError()) return std::optional<std::string>{};
  return std::optional<std::string>(bytes.toStdString());
}

std::expected<void, AccountError> ServiceAccountStore::setUSBHostKey(std::string_view key,
                                                                     std::string_view hostID) {
  // The key is kept only if it is base64 of a DER P-256 public key, and it is stored as the text
  // given.
  if (!session::isIdentifierText(hostID) || key.size() > kMaxUSBHostKeyBytes) return kRejected;
  const auto der = session::base64Decode(key);
  if (!der || !session::P256PublicKey::fromDer(*der)) return kRejected;
  const std::string text(key);
  return writeItem(bytesOf(text), "usb-host:" + lowerCase(hostID));
}

}  // namespace varnex::account
