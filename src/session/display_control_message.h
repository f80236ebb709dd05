#pragma once

#include "session/adaptive_desktop_size.h"
#include "session/display_geometry.h"
#include "session/json.h"
#include "session/shareable_display.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::session {

// A message of the display channel. The host sends "list", "switching", "changed" and "rejected"; the
// viewer sends "request", "refresh" and "adaptive". Both sides validate with the same rules.
struct DisplayControlMessage {
  static constexpr std::size_t kMaxBytes = 65'536;
  static constexpr std::size_t kMaxDisplays = 16;
  static constexpr std::size_t kMaxNoteBytes = 160;

  std::int64_t version = 1;
  std::string sessionID;
  std::string kind;
  std::uint64_t sequence = 0;  // the sender's counter, 1 to 2^53 - 1
  // The display asked for, switched to, shown, or (in a list) the one being streamed.
  std::optional<std::string> displayID;
  std::optional<std::vector<ShareableDisplay>> displays;  // "list"
  std::optional<DisplayGeometry> geometry;                // "list", "changed"
  std::optional<std::string> note;                        // "rejected": a sentence for the user
  std::optional<AdaptiveDesktopSize> adaptiveSize;        // "adaptive"
  std::optional<bool> adaptiveAvailable;                  // "list"
  std::optional<std::string> adaptiveDisplayID;           // "list", with adaptiveAvailable true
  std::optional<bool> extendedDisplayAvailable;           // "list"
  std::optional<bool> supportsCapturedCursorPreference;   // "list"
  std::optional<bool> hideCapturedCursor;                 // "refresh"
  std::optional<bool> automaticPointerHandoff;            // "refresh", with hideCapturedCursor
  std::optional<bool> macPointerActive;                   // "list"

  friend bool operator==(const DisplayControlMessage&, const DisplayControlMessage&) = default;

  // The message as given, with version 1 and `displayID` lower-cased so that a message built from the
  // platform's upper-case display UUIDs matches the lower-case ids of the host's own list.
  // `adaptiveDisplayID` is kept as given.
  [[nodiscard]] static DisplayControlMessage make(DisplayControlMessage fields);

  [[nodiscard]] bool isValid(std::string_view expectedSessionID) const;

  [[nodiscard]] Json toJson() const;
  // Keys and types only.
  [[nodiscard]] static std::optional<DisplayControlMessage> fromJson(const Json& value);
  // Nothing when the data is over 64 KiB, does not decode, or is not valid for the session.
  [[nodiscard]] static std::optional<DisplayControlMessage> decode(std::string_view data,
                                                                   std::string_view expectedSessionID);
};

}  // namespace varnex::session
