/*
 * Builds, checks and serialises the host's resume record. make cuts the access down to what may be
 * resumed and lower-cases both ids. The record then goes through toJson to storage and back
 * through fromJson, which checks only its structure. resumableAccess then matches the stored
 * record against the current account, host, displays and permissions.
 */
#include "session/host_resume_settings.h"

#include "session/identifier.h"
#include "session/text.h"

#include <algorithm>

namespace varnex::session {

HostResumeSettings HostResumeSettings::make(std::string_view accountID, std::string_view hostID,
                                            const TrustedAccess& access) {
  TrustedAccess kept{access.control, access.audio, access.clipboard, /*fileTransfer=*/false,
                     access.displayID};
  // Set only when true, so a false value and an absent one both stay unset.
  if (access.allDisplays == true) kept.allDisplays = true;
  return HostResumeSettings{1, lowercased(accountID), lowercased(hostID), kept};
}

std::optional<TrustedAccess> HostResumeSettings::resumableAccess(
    const std::optional<std::string>& signedInAccountID, std::string_view currentHostID,
    std::span<const std::uint32_t> displayIDs, bool screenRecordingGranted, bool accessibilityTrusted) const {
  // The stored display is used if it is still listed, else the first listed one when all displays
  // were chosen. Stored 7 with list {3, 5}: 3 when allDisplays is true, nothing otherwise.
  std::optional<std::uint32_t> display;
  if (std::ranges::find(displayIDs, access.displayID) != displayIDs.end())
    display = access.displayID;
  else if (access.allDisplays == true && !displayIDs.empty())
    display = displayIDs.front();

  if (version != 1 || !isIdentifierText(accountID) || !isIdentifierText(hostID)) return std::nullopt;
  // The stored ids are compared as they stand, so a record read back with upper-case ids never
  // matches.
  if (!signedInAccountID || accountID != lowercased(*signedInAccountID) ||
      hostID != lowercased(currentHostID))
    return std::nullopt;
  if (!display || !screenRecordingGranted || (access.control && !accessibilityTrusted)) return std::nullopt;
  if (access.fileTransfer || access.receivingFolder) return std::nullopt;

  TrustedAccess resumed{access.control, access.audio, access.clipboard, /*fileTransfer=*/false, *display};
  if (access.allDisplays == true) resumed.allDisplays = true;
  return resumed;
}

Json HostResumeSettings::toJson() const {
  return Json{
      {"version", version}, {"accountID", accountID}, {"hostID", hostID}, {"access", access.toJson()}};
}

std::optional<HostResumeSettings> HostResumeSettings::fromJson(const Json& value) {
  JsonReader r(value);
  const auto version = r.requiredInt("version");
  auto accountID = r.requiredString("accountID");
  auto hostID = r.requiredString("hostID");
  auto access = r.required("access", &TrustedAccess::fromJson);
  if (!r.ok()) return std::nullopt;
  return HostResumeSettings{*version, std::move(*accountID), std::move(*hostID), std::move(*access)};
}

}  // namespace varnex::session
