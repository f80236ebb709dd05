#pragma once

#include "session/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The Mac-specific control records shared by the host and its viewers: media keys, applications, the
// issues a Mac control can report, and the viewer's trackpad hold setting.
namespace varnex::session {

// A media or brightness key the host can press. The raw value is the case name.
enum class MacMediaAction {
  brightnessDown,
  brightnessUp,
  previous,
  playPause,
  next,
  mute,
  volumeDown,
  volumeUp
};

inline constexpr std::array kAllMacMediaActions{
    MacMediaAction::brightnessDown, MacMediaAction::brightnessUp, MacMediaAction::previous,
    MacMediaAction::playPause,      MacMediaAction::next,         MacMediaAction::mute,
    MacMediaAction::volumeDown,     MacMediaAction::volumeUp,
};

[[nodiscard]] std::string_view rawValue(MacMediaAction action);
// Exactly the eight raw values; anything else gives nullopt.
[[nodiscard]] std::optional<MacMediaAction> macMediaAction(std::string_view raw);
// The system key type of the media-key event.
[[nodiscard]] int keyType(MacMediaAction action);
// The data1 word of the system-defined media-key event: key type in the high half, then 0xA (down) or
// 0xB (up) in the key-state byte.
[[nodiscard]] std::int64_t eventData(MacMediaAction action, bool pressed);

// An installed or running application. `id` is the bundle identifier and the record's identity.
struct MacApplication {
  std::string id;
  std::string name;

  friend bool operator==(const MacApplication&, const MacApplication&) = default;

  // 3 to 255 bytes of ASCII letters, digits, "-" and ".", with at least one dot and no empty part.
  [[nodiscard]] static bool isValidBundleIdentifier(std::string_view identifier);
  // A valid bundle identifier and a name of 1 to 128 UTF-8 bytes without Cc/Cf characters.
  [[nodiscard]] bool isValid() const;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<MacApplication> fromJson(const Json& value);
};

// A running application and the display that shows its frontmost normal window.
struct RunningMacApplication {
  MacApplication application;
  std::optional<std::string> displayID;  // the viewer's lowercase display UUID; absent when unknown

  friend bool operator==(const RunningMacApplication&, const RunningMacApplication&) = default;

  // The application is valid and `displayID`, when present, is a UUID in any letter case.
  [[nodiscard]] bool isValid() const;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<RunningMacApplication> fromJson(const Json& value);
};

// Why a Mac control failed; the raw value is the case name.
enum class MacControlIssue {
  displayBrightnessUnavailable,
  applicationUnavailable,
  applicationActivationFailed,
  dockDisplayUnavailable,
  actionUnavailable,
  activeAppChanged,
};

[[nodiscard]] std::string_view rawValue(MacControlIssue issue);
[[nodiscard]] std::optional<MacControlIssue> macControlIssue(std::string_view raw);
// The sentence the viewer shows for the issue.
[[nodiscard]] std::string_view message(MacControlIssue issue);

// What holding a finger on the viewer's trackpad does (a viewer setting; the host never uses it).
enum class TrackpadHoldAction { lookUp, quickLook, rightClick, drag, none };

inline constexpr std::array kAllTrackpadHoldActions{TrackpadHoldAction::lookUp, TrackpadHoldAction::quickLook,
                                                    TrackpadHoldAction::rightClick, TrackpadHoldAction::drag,
                                                    TrackpadHoldAction::none};

[[nodiscard]] std::string_view rawValue(TrackpadHoldAction action);
[[nodiscard]] std::optional<TrackpadHoldAction> trackpadHoldAction(std::string_view raw);
[[nodiscard]] std::string_view title(TrackpadHoldAction action);

}  // namespace varnex::session
