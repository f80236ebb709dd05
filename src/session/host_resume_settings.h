#pragma once

#include "session/json.h"
#include "session/trust_records.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// What lets the host resume accepting connection requests by itself when the program starts again:
// the account and host the choice was made for, and the access the user had chosen. File receiving is
// never resumed: the record cannot carry a receiving folder, and one that claims file transfer is not
// resumed.
namespace varnex::session {

// The settings key the record is stored under, as JSON text.
inline constexpr std::string_view kHostResumeSettingsKey = "varnex.host.resume.v1";

struct HostResumeSettings {
  std::int64_t version = 1;
  std::string accountID;  // lower case
  std::string hostID;     // lower case
  TrustedAccess access;

  friend bool operator==(const HostResumeSettings&, const HostResumeSettings&) = default;

  // A version-1 record keeping only what may be resumed: control, audio, clipboard, the display and
  // all displays when true; never file transfer, a receiving folder or the microphone.
  [[nodiscard]] static HostResumeSettings make(std::string_view accountID, std::string_view hostID,
                                               const TrustedAccess& access);

  // The access to resume with, or nothing when the record no longer fits: another (or no) account,
  // another host, no shareable display left for it, Screen Recording not granted, control without
  // Accessibility trust, or file transfer claimed. `displayIDs` are the shareable displays in the
  // order the display list shows them.
  [[nodiscard]] std::optional<TrustedAccess> resumableAccess(
      const std::optional<std::string>& signedInAccountID, std::string_view currentHostID,
      std::span<const std::uint32_t> displayIDs, bool screenRecordingGranted,
      bool accessibilityTrusted) const;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<HostResumeSettings> fromJson(const Json& value);
};

}  // namespace varnex::session
